/*
 * Checks which request SimBriefClient makes and how it turns the outcome into a plan or a kind of
 * error. The first two tests send nothing and look at UrlFor and StatusOf alone. The fixture tests
 * send real HTTP through CurlHttpTransport to a server on the same machine: a test sets the answer
 * for the fetcher path, calls FetchLatest, then inspects the result and sometimes the requests the
 * server recorded. The answer has to be set before the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/HttpClient.hpp"
#include "flight/SimBriefClient.hpp"
#include "flight/SimBriefTestPlans.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace aislewing::flight {
namespace {

using aislewing::test::FakeHttpTransport;
using aislewing::test::LoopbackAnswer;
using aislewing::test::LoopbackFault;
using aislewing::test::LoopbackHttpServer;

// Answers are registered under the path alone; the query, such as ?json=1&userid=123456, is not
// part of it.
constexpr const char* kFetcherPath = "/api/xml.fetcher.php";

TEST(SimBriefClient, AsksForAPilotIdOrAUserNameByWhatTheIdentityLooksLike) {
  const SimBriefClient client(HttpClient(std::make_shared<FakeHttpTransport>(), "1.2.3"));
  const std::string base = "https://www.simbrief.com/api/xml.fetcher.php?json=1&";
  struct Case {
    const char* Identity;
    std::string Url;
  };
  // The identity is trimmed first. Nothing but ASCII digits, or nothing at all, goes out as
  // userid; the rest goes out as username, percent-encoded as UTF-8. Escaping &, = and # keeps an
  // identity from adding parameters or cutting off the query.
  const std::vector<Case> cases = {
      {" 123456 ", base + "userid=123456"},
      {"Jane Doe", base + "username=Jane%20Doe"},
      {"12ab", base + "username=12ab"},
      {"", base + "userid="},
      {"\t\n ", base + "userid="},
      {"jane&userid=1#x", base + "username=jane%26userid%3D1%23x"},
      {"Zoë/..", base + "username=Zo%C3%AB%2F.."},
      {"١٢٣", base + "username=%D9%A1%D9%A2%D9%A3"},  // digits, but not ASCII ones
  };
  for (const Case& c : cases) EXPECT_EQ(client.UrlFor(c.Identity), c.Url) << c.Identity;

  // The slash at the end of the base address must not be doubled in front of the path.
  const SimBriefClient local(HttpClient(std::make_shared<FakeHttpTransport>(), "1.2.3"),
                             "http://127.0.0.1:8080/");
  EXPECT_EQ(local.UrlFor("42"), "http://127.0.0.1:8080/api/xml.fetcher.php?json=1&userid=42");
}

TEST(SimBriefClient, StatusOfReadsOnlyTheServiceStatusText) {
  EXPECT_EQ(SimBriefClient::StatusOf(R"({"fetch": {"status": "Error: Unknown UserID"}})"),
            "Error: Unknown UserID");
  // A status that is null, absent or a number, a fetch that is no object, and a body that is no
  // JSON object all give nullopt, and none may throw.
  for (const char* body :
       {R"({"fetch": {"status": null}})", R"({"fetch": {}})", R"({})",
        R"({"fetch": {"status": 404}})", R"({"fetch": "status"})", "[]", "<html/>", ""}) {
    EXPECT_EQ(SimBriefClient::StatusOf(body), std::nullopt) << body;
  }
}

class SimBriefClientLoopbackTest : public testing::Test {
 protected:
  // Kept small because the test that uses it waits it out in full.
  static constexpr auto ShortTimeout = std::chrono::milliseconds(100);

  SimBriefClient ClientWith(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return SimBriefClient(HttpClient(std::make_shared<CurlHttpTransport>(),
                                     HttpClientOptions{timeout, "Aislewing/1.2.3"}),
                          server_.Url(""));
  }

  // GoogleTest builds a new fixture for each test, so the recorded requests start at none every
  // time.
  LoopbackHttpServer server_;
};

TEST_F(SimBriefClientLoopbackTest, FetchesAndReadsTheLatestPlan) {
  server_.Answer(kFetcherPath, LoopbackAnswer::Json(200, test::GoodOfpJson()));

  const SimBriefResult result = ClientWith().FetchLatest(" Jane Doe ");

  ASSERT_TRUE(result.Ok()) << result.Error();
  EXPECT_EQ(result.Plan().OfpId, "178245361");
  // The origin plus GOMAP, TOC and EHAM; the navlog's own EPGD entry is not counted twice.
  EXPECT_EQ(result.Plan().Route->size(), 4u);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/api/xml.fetcher.php?json=1&username=Jane%20Doe");
  EXPECT_EQ(requests[0].Headers.Find("User-Agent"), "Aislewing/1.2.3");

  // The result is ignored, since only the request matters here. It is the second one this server
  // has seen, hence index 1.
  ClientWith().FetchLatest("123456");
  EXPECT_EQ(server_.Requests().at(1).Target, "/api/xml.fetcher.php?json=1&userid=123456");
}

TEST_F(SimBriefClientLoopbackTest, ReportsRefusalsAndUnusableAnswersInTheirOwnWords) {
  struct Case {
    const char* Name;
    LoopbackAnswer Answer;
    SimBriefError Error;
  };
  // The service's own status text wins over the HTTP code; without one the message falls back to
  // the code. The last case shows that a 200 can be rejected too: the JSON is readable, but the
  // parser finds no origin and its message is passed on.
  const std::vector<Case> cases = {
      {"the service's own status",
       LoopbackAnswer::Json(400, R"({"fetch": {"status": "Error: Unknown UserID"}})"),
       {SimBriefErrorKind::Rejected, "Error: Unknown UserID"}},
      {"a JSON answer without status",
       LoopbackAnswer::Json(404, R"({"fetch": {"status": null}})"),
       {SimBriefErrorKind::Rejected, "SimBrief answered 404"}},
      {"a server failure that isn't JSON",
       LoopbackAnswer::Text(500, "<html>Internal Server Error</html>", "text/html"),
       {SimBriefErrorKind::Rejected, "SimBrief answered 500"}},
      {"a plan without origin",
       LoopbackAnswer::Json(200, R"({"fetch": {"status": "Success"}})"),
       {SimBriefErrorKind::Rejected, "The OFP has no origin"}},
  };
  for (const Case& c : cases) {
    server_.Answer(kFetcherPath, c.Answer);
    const SimBriefResult result = ClientWith().FetchLatest("123456");
    ASSERT_FALSE(result.Ok()) << c.Name;
    EXPECT_EQ(result.Error(), c.Error) << c.Name;
  }

  // The same sort of body came with a 500 above and was Rejected. With a 200 it is NotJson, so the
  // HTTP status decides before the body is read as a plan.
  server_.Answer(kFetcherPath, LoopbackAnswer::Text(200, "<html>Maintenance</html>"));
  const SimBriefResult notJson = ClientWith().FetchLatest("123456");
  ASSERT_FALSE(notJson.Ok());
  EXPECT_EQ(notJson.Error().Kind, SimBriefErrorKind::NotJson);
  EXPECT_FALSE(notJson.Error().Message.empty());
}

TEST_F(SimBriefClientLoopbackTest, ASlowAnswerEndsAtTheTimeOutOrWhenTheCallerStops) {
  LoopbackAnswer slow = LoopbackAnswer::Json(200, test::GoodOfpJson());
  slow.Fault = LoopbackFault::StallBeforeHead;
  server_.Answer(kFetcherPath, slow);

  const SimBriefResult timedOut = ClientWith(ShortTimeout).FetchLatest("123456");
  ASSERT_FALSE(timedOut.Ok());
  EXPECT_EQ(timedOut.Error().Kind, SimBriefErrorKind::TimedOut) << timedOut.Error();

  std::stop_source stop;
  // Empty until the thread has assigned it, so it may be read only after the join.
  std::optional<SimBriefResult> stopped;
  // FetchLatest blocks, so it needs a thread of its own for the test to stop it from outside.
  std::thread caller([&] { stopped = ClientWith().FetchLatest("123456", stop.get_token()); });
  // Waits until the server holds the request, so that the stop hits a transfer under way and not a
  // call that has yet to begin.
  ASSERT_TRUE(server_.WaitForStalled(1));
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(stopped->Ok());
  // A stop by the caller has the same kind as a time-out, so the kind alone doesn't tell them
  // apart.
  EXPECT_EQ(stopped->Error().Kind, SimBriefErrorKind::TimedOut) << stopped->Error();
}

TEST_F(SimBriefClientLoopbackTest, AnOversizeOrBrokenAnswerIsARequestFailure) {
  LoopbackAnswer huge =
      LoopbackAnswer::Json(200, std::string(SimBriefClient::MaxAnswerBytes + 1, ' '));
  // A chunked answer carries no Content-Length, so its size shows only while the body is being
  // read.
  huge.Chunked = true;
  server_.Answer(kFetcherPath, huge);
  // Its time limit is only a guard against a hang: a slow core takes longer than SimBrief's 20 s
  // to carry 16 MiB, which would end the request for time before its size.
  const SimBriefResult tooLarge = ClientWith(std::chrono::minutes(2)).FetchLatest("123456");
  ASSERT_FALSE(tooLarge.Ok());
  EXPECT_EQ(tooLarge.Error().Kind, SimBriefErrorKind::Unreachable) << tooLarge.Error();

  LoopbackAnswer broken = LoopbackAnswer::Json(200, test::GoodOfpJson());
  broken.Fault = LoopbackFault::CloseMidBody;
  server_.Answer(kFetcherPath, broken);
  const SimBriefResult cut = ClientWith().FetchLatest("123456");
  ASSERT_FALSE(cut.Ok());
  // A body cut off midway counts as a failed request, not as NotJson, although half a plan would
  // not parse either.
  EXPECT_EQ(cut.Error().Kind, SimBriefErrorKind::Unreachable) << cut.Error();
}

}  // namespace
}  // namespace aislewing::flight
