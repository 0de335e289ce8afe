/*
 * Tests how a video is looked up through YouTube's oEmbed endpoint and how the answer becomes a
 * VideoCheck. A fake transport hands out queued responses and records the requests, so nothing
 * goes over the network, and a manual clock fixes the check time. Covered are the request address,
 * the mapping of answers to a status and message, the cases that yield no lookup result, and a
 * different base address.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/HttpClient.hpp"
#include "ife/YouTubeOEmbedCheck.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::ife {
namespace {

using test::FakeHttpTransport;

class YouTubeOEmbedCheckTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
  HttpClient client{transport, "1.2.3"};
  test::ManualClock clock;
  YouTubeOEmbedCheck check{client, clock};
};

// The id is escaped once as part of the watch address, and that whole address again as the url
// parameter. A space becomes %20 and then %2520, while the address's own "=" is escaped once, to
// %3D.
TEST_F(YouTubeOEmbedCheckTest, AsksTheOEmbedEndpointWithTheIdEscapedTwice) {
  transport->Enqueue(FakeHttpTransport::Response(200, R"({"title":"Safety"})"));
  (void)check.Check("youtube", "a b&c/\xC3\xA9", {});
  const auto requests = transport->Requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].Url,
            "https://www.youtube.com/oembed?format=json&url="
            "https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Da%2520b%2526c%252F%25C3%25A9");
  EXPECT_EQ(requests[0].MaxResponseBytes, YouTubeOEmbedCheck::MaxAnswerBytes);
}

TEST_F(YouTubeOEmbedCheckTest, AnswersBecomeChecks) {
  const std::string unreachable = "Couldn't reach YouTube to check the video.";
  struct Case {
    std::string Name;
    HttpResult Answer;
    std::string Status;
    std::optional<std::string> Title;
    std::optional<std::string> Message;
  };
  // A missing or non-text title still leaves the video "ok", just without a title. Failures that
  // say nothing about the video itself, such as a 500, a time-out or the trailing comma in the
  // last case, give "unknown".
  const std::vector<Case> cases = {
      {"ok with title", FakeHttpTransport::Response(200, R"({"title":"Fly \u00e9"})"), "ok",
       "Fly \xC3\xA9", std::nullopt},
      {"ok without title", FakeHttpTransport::Response(200, R"({"author":"x"})"), "ok",
       std::nullopt, std::nullopt},
      {"numeric title", FakeHttpTransport::Response(200, R"({"title":12})"), "ok", std::nullopt,
       std::nullopt},
      {"400", FakeHttpTransport::Response(400, "Bad Request"), "unavailable", std::nullopt,
       "The video doesn't exist any more."},
      {"401", FakeHttpTransport::Response(401, ""), "not-embeddable", std::nullopt,
       "The video's owner doesn't allow it to be embedded."},
      {"403", FakeHttpTransport::Response(403, ""), "unavailable", std::nullopt,
       "The video is private."},
      {"404", FakeHttpTransport::Response(404, ""), "unavailable", std::nullopt,
       "The video doesn't exist any more."},
      {"500", FakeHttpTransport::Response(500, ""), "unknown", std::nullopt,
       "YouTube answered 500."},
      {"transport error", FakeHttpTransport::Failure(HttpErrorKind::Network), "unknown",
       std::nullopt, unreachable},
      {"time-out", FakeHttpTransport::Failure(HttpErrorKind::Timeout), "unknown", std::nullopt,
       unreachable},
      {"too large", FakeHttpTransport::Failure(HttpErrorKind::TooLarge), "unknown", std::nullopt,
       unreachable},
      {"invalid JSON", FakeHttpTransport::Response(200, R"({"title":"x",})"), "unknown",
       std::nullopt, unreachable},
  };
  for (const auto& c : cases) {
    transport->Enqueue(c.Answer);
    const auto result = check.Check("youtube", "abc", {});
    ASSERT_TRUE(result) << c.Name;
    EXPECT_EQ(result->Status, c.Status) << c.Name;
    EXPECT_EQ(result->Title, c.Title) << c.Name;
    EXPECT_EQ(result->Message, c.Message) << c.Name;
    EXPECT_EQ(result->CheckedAt, clock.UtcNow()) << c.Name;
    // "unknown" stays playable, so a failed lookup does not take a video out of use.
    EXPECT_EQ(result->Playable(), c.Status == "ok" || c.Status == "unknown") << c.Name;
  }
}

TEST_F(YouTubeOEmbedCheckTest, OtherProvidersAreNotAskedAndACancelledCheckKnowsNothing) {
  // The provider is compared with its case, so "YouTube" is not "youtube". The message repeats the
  // name as it was passed in.
  const auto other = check.Check("YouTube", "abc", {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Status, "unknown");
  EXPECT_EQ(other->Message, "No check for YouTube videos.");
  EXPECT_TRUE(transport->Requests().empty());

  std::stop_source stop;
  stop.request_stop();
  // No result at all, as opposed to an "unknown" one, lets the caller tell a cancellation from a
  // failed lookup.
  EXPECT_EQ(check.Check("youtube", "abc", stop.get_token()), std::nullopt);
}

TEST_F(YouTubeOEmbedCheckTest, TheBaseAddressIsGivenAtConstruction) {
  // The base address appears twice in the result: plain in front of /oembed, and escaped inside
  // the watch address passed as the parameter.
  YouTubeOEmbedCheck local(client, clock, "http://127.0.0.1:8080");
  EXPECT_EQ(local.OEmbedUrl("x"),
            "http://127.0.0.1:8080/oembed?format=json&url="
            "http%3A%2F%2F127.0.0.1%3A8080%2Fwatch%3Fv%3Dx");
}

}  // namespace
}  // namespace aislewing::ife
