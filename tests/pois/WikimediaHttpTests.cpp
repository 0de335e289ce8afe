/*
 * Drives the Wikimedia request lanes with a fake transport and a clock moved by hand, and checks
 * their spacing, retries, pauses and headers. A call that has to sleep runs on another thread, and
 * the test moves the clock only once that call is asleep. The Commons and Wikipedia lanes share
 * one budget while the file lane stands apart, so several tests make one lane fail and then probe
 * another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PacedTestSupport.hpp"
#include "common/BuildVersion.hpp"
#include "pois/WikimediaHttp.hpp"

namespace aislewing::pois {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using SendLog = std::vector<std::pair<std::string, Clock::Duration>>;

constexpr const char* CommonsApi = "https://commons.wikimedia.org/w/api.php";
constexpr const char* WikipediaApi = "https://en.wikipedia.org/w/api.php";
constexpr const char* FileUrl = "https://upload.wikimedia.org/a.jpg";

class WikimediaHttpTest : public test::PacedFixture {
 protected:
  WikimediaHttp http_{transport_, clock_, std::nullopt, log_.MakeLogger()};
};

// Request a goes out at 0 s and is answered at 1.5 s, so b may go at 6.5 s. The longer wait
// applies once: c follows after the usual 350 ms, at 6.85 s.
TEST_F(WikimediaHttpTest, ASlowAnswerMakesTheNextRequestWaitFiveSecondsOnce) {
  transport_->HoldAnswers();
  auto slow = Call(http_.Commons(), CommonsApi + std::string("?a"));
  // The request must already be held before the clock moves, or the 1.5 s would not count as
  // answering time.
  ASSERT_TRUE(transport_->WaitForHeld(1));
  clock_.Advance(1500ms);
  transport_->ReleaseAnswers();
  ASSERT_TRUE(slow.get().Ok());
  EXPECT_TRUE(
      log_.Contains("commons.wikimedia.org took 1.5 s to answer; the next request waits 5 s"));

  auto after = Call(http_.Commons(), CommonsApi + std::string("?b"));
  AdvanceWhenAsleep(4999ms);
  // One millisecond short of the wait, the call must still be asleep. Waiting for the sleeper
  // first makes the count of sent requests below meaningful, as the call cannot be about to send.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Sent().size(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(after.get().Ok());
  auto normal = Call(http_.Commons(), CommonsApi + std::string("?c"));
  AdvanceWhenAsleep(350ms);
  ASSERT_TRUE(normal.get().Ok());
  EXPECT_EQ(Sent(), (SendLog{{CommonsApi + std::string("?a"), 0s},
                             {CommonsApi + std::string("?b"), 6500ms},
                             {CommonsApi + std::string("?c"), 6850ms}}));
}

TEST_F(WikimediaHttpTest, ServerErrorsAreRetriedThenPauseEveryLaneOnTheBudget) {
  transport_->AnswerUrl(CommonsApi, FakeHttpTransport::Response(503, "busy"));
  auto call = Call(http_.Commons(), CommonsApi);
  // The waits add up, which puts the four sends at 0, 10, 30 and 60 s. The fourth 503 is returned
  // to the caller instead of being slept on.
  for (auto wait : {10s, 20s, 30s}) AdvanceWhenAsleep(wait);
  const PacedResult failed = call.get();
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Error(), (PacedError{PacedErrorKind::Answered, 503,
                                        "commons.wikimedia.org answered 503, retry in 40 s"}));
  EXPECT_EQ(Sent(),
            (SendLog{{CommonsApi, 0s}, {CommonsApi, 10s}, {CommonsApi, 30s}, {CommonsApi, 60s}}));
  for (const char* line : {"commons.wikimedia.org answered 503; trying again in 10 s",
                           "commons.wikimedia.org answered 503; trying again in 20 s",
                           "commons.wikimedia.org answered 503; trying again in 30 s"}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }

  // This call is refused without being sent, as Paused with status 429 although the host answered
  // 503. The pause runs from 60 s for 40 s, and the fixture's clock starts at 12:00:00, hence
  // 12:01:40.
  const PacedResult sibling = Call(http_.Wikipedia(), WikipediaApi).get();
  ASSERT_FALSE(sibling.Ok());
  EXPECT_EQ(sibling.Error(),
            (PacedError{PacedErrorKind::Paused, 429,
                        "Paused: the service asked us to wait until 12:01:40 UTC"}));
  EXPECT_TRUE(Call(http_.Files(), FileUrl).get().Ok()) << "the file lane has no budget";

  // Moves exactly to the end of the pause, at which moment requests are already let through.
  clock_.Advance(40s);
  EXPECT_TRUE(Call(http_.Wikipedia(), WikipediaApi).get().Ok());
}

TEST_F(WikimediaHttpTest, TheFileLanePausesAlone) {
  HttpHeaders retryLater{{"Retry-After", "120"}};
  transport_->AnswerUrl(FileUrl, FakeHttpTransport::Response(429, "", retryLater));
  // The clock is not moved here, so a lane that slept for the 120 s instead of failing at once
  // would leave this call hanging.
  const PacedResult refused =
      Call(http_.Files(), FileUrl, {}, false, std::string(WikimediaHttp::FileAccept)).get();
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Error().Message, "upload.wikimedia.org answered 429, retry in 120 s");
  EXPECT_EQ(transport_->Requests().at(0).Headers.Find("Accept"), "image/jpeg");

  EXPECT_TRUE(Call(http_.Commons(), CommonsApi).get().Ok());
  const PacedResult paused = Call(http_.Files(), FileUrl).get();
  ASSERT_FALSE(paused.Ok());
  EXPECT_EQ(paused.Error().Kind, PacedErrorKind::Paused);
  EXPECT_EQ(paused.Error().Message, "Paused: the service asked us to wait until 12:02:00 UTC");
}

// Each case queues its answers on a fresh transport, steps through the expected sleeps, and then
// sends on the Wikipedia lane to see whether the failure paused the shared budget.
TEST(WikimediaHttpAnswers, StatusesDecideRetryPauseOrFailure) {
  struct Case {
    const char* Name;
    std::vector<HttpResult> Answers;
    std::vector<std::chrono::milliseconds> Waits;  ///< the lane's sleeps, in order
    // Empty when the call is expected to succeed in the end.
    std::optional<PacedError> Error;
    std::size_t Sends;
    bool Paused;
  };
  const auto answer = [](int status, const char* retryAfter = nullptr) {
    HttpHeaders headers;
    if (retryAfter != nullptr) headers.Add("Retry-After", retryAfter);
    return FakeHttpTransport::Response(status, "", headers);
  };
  // A wait of 30 s is slept through and the request repeated, while 91 s and 120 s go back to the
  // caller and pause the lanes. A date already past leaves only the 350 ms spacing, and an
  // unreadable wait falls back to 10 s. A 404 is neither retried nor does it pause anything.
  const std::vector<Case> cases = {
      {"404",
       {answer(404)},
       {},
       PacedError{PacedErrorKind::Answered, 404, "commons.wikimedia.org answered 404"},
       1,
       false},
      {"429 asking for 120 s",
       {answer(429, "120")},
       {},
       PacedError{PacedErrorKind::Answered, 429,
                  "commons.wikimedia.org answered 429, retry in 120 s"},
       1,
       true},
      {"503 asking for 91 s",
       {answer(503, "91")},
       {},
       PacedError{PacedErrorKind::Answered, 503,
                  "commons.wikimedia.org answered 503, retry in 91 s"},
       1,
       true},
      {"503 with a date in the past",
       {answer(503, "Thu, 01 Jan 2015 00:00:00 GMT"), answer(200)},
       {350ms},
       std::nullopt,
       2,
       false},
      {"429 asking for 30 s", {answer(429, "30"), answer(200)}, {30000ms}, std::nullopt, 2, false},
      {"500 with an unreadable wait",
       {answer(500, "soon"), answer(200)},
       {10000ms},
       std::nullopt,
       2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    aislewing::test::ManualClock clock;
    auto transport = std::make_shared<FakeHttpTransport>();
    for (const HttpResult& one : c.Answers) transport->Enqueue(one);
    // Serves the sibling request once the queued answers are used up.
    transport->SetFallback(
        [](const HttpRequest&, std::stop_token) { return FakeHttpTransport::Response(200, ""); });
    WikimediaHttp http(transport, clock, std::nullopt);
    auto call = std::async(std::launch::async, [&] {
      return http.Commons().Send([] { return HttpRequest::Get(CommonsApi); }, std::nullopt, {});
    });
    for (auto wait : c.Waits) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(wait);
    }
    const PacedResult result = call.get();
    if (c.Error) {
      ASSERT_FALSE(result.Ok());
      EXPECT_EQ(result.Error(), *c.Error);
    } else {
      EXPECT_TRUE(result.Ok()) << result;
    }
    EXPECT_EQ(transport->Requests().size(), c.Sends);

    // The sibling call runs on this thread, where a sleep would have nobody to move the clock, so
    // the usual spacing is passed beforehand.
    clock.Advance(1s);
    const PacedResult sibling =
        http.Wikipedia().Send([] { return HttpRequest::Get(WikipediaApi); }, std::nullopt, {});
    EXPECT_EQ(!sibling.Ok() && sibling.Error().Kind == PacedErrorKind::Paused, c.Paused) << sibling;
  }
}

// A contact may contain balanced brackets, since it is itself placed inside a bracketed comment of
// the header. An empty contact counts as none.
TEST(WikimediaHttpUserAgent, NamesTheBridgeAndTheContactAndRefusesBrokenContacts) {
  const std::string plain = "Aislewing/" + std::string(BuildVersion());
  EXPECT_EQ(WikimediaHttp::UserAgent(std::nullopt), plain);
  EXPECT_EQ(WikimediaHttp::UserAgent(""), plain);
  const std::string withContact = WikimediaHttp::UserAgent("ops@example.org (night shift)");
  EXPECT_EQ(withContact,
            plain + " (ops@example.org (night shift); bot) " + CurlHttpTransport::ProductToken());
  EXPECT_TRUE(CurlHttpTransport::ProductToken().starts_with("libcurl/"));

  // The first two leave a bracket open and the third closes one that was never opened; the rest
  // contain control characters, DEL included.
  for (const char* broken : {"a (b", "a (b (c", "a) b", "line\nbreak", "bell\x07", "del\x7f"}) {
    try {
      WikimediaHttp::UserAgent(std::string(broken));
      ADD_FAILURE() << broken << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("Wikimedia:Contact"), std::string::npos);
    }
  }
  aislewing::test::ManualClock clock;
  // The constructor applies the same check, so a broken contact is refused before anything is
  // sent.
  EXPECT_THROW(WikimediaHttp(std::make_shared<FakeHttpTransport>(), clock, "a (b"),
               std::invalid_argument);
}

TEST(WikimediaHttpUserAgent, TheHolderSendsItsUserAgentAndKeepsRedirectsOnItsHosts) {
  aislewing::test::ManualClock clock;
  auto transport = std::make_shared<FakeHttpTransport>();
  transport->SetFallback(
      [](const HttpRequest&, std::stop_token) { return FakeHttpTransport::Response(200, ""); });
  WikimediaHttp http(transport, clock, "ops@example.org");
  ASSERT_TRUE(http.Files().Send([] { return HttpRequest::Get(FileUrl); }, std::nullopt, {}).Ok());
  const HttpRequest sent = transport->Requests().at(0);
  EXPECT_EQ(sent.Headers.Find("User-Agent"), WikimediaHttp::UserAgent("ops@example.org"));
  EXPECT_EQ(sent.Timeout, std::chrono::milliseconds(30s));
  // The file lane follows redirects to its own host only, listed as scheme and host without a
  // path.
  EXPECT_EQ(sent.RedirectAllowList, std::vector<std::string>{"https://upload.wikimedia.org"});
}

}  // namespace
}  // namespace aislewing::pois
