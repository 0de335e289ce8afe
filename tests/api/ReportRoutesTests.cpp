/*
 * Checks the routes that take performance reports, the experimental media and sync routes, and the
 * health and join answers. Requests run through the inherited fixture, which records what reaches
 * the report appender and supplies a clock that the tests control. Because that clock stands still
 * unless advanced, expected bodies can contain exact times. The sync and media routes keep state
 * between requests, so the order of requests within those tests matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "CoreRoutesFixture.hpp"
#include "api/ReportRoutes.hpp"
#include "hub/ProtocolInfo.hpp"

namespace aislewing::api::test {
namespace {

using namespace std::chrono_literals;

class ReportRoutesTest : public CoreRoutesFixture {
 protected:
  /// The clock's now in UTC milliseconds.
  std::string NowMs() { return std::to_string(clock.UtcNow().ToUnixMilliseconds()); }
};

TEST_F(ReportRoutesTest, ReportsGoToTheirFilesThroughTheAppender) {
  struct Case {
    const char* Path;
    AppendedReport Report;
  };
  // Each row pairs a path with the body, folder, file name and label the appender must receive.
  const Case cases[] = {
      {"/api/benchmarks/map",
       {"{\"fps\": 60}", "benchmarks", "map-results.jsonl", "Map performance check"}},
      {"/api/spikes/media", {"{\"fps\": 60}", "spikes", "media-results.jsonl", "Media spike"}},
      {"/api/spikes/sync", {"{\"fps\": 60}", "spikes", "sync-results.jsonl", "Sync spike"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    // Drops the record of the previous case, so the size check below counts this request alone.
    appended.clear();
    // Any content type, or none, reaches the appender, which reads the report itself.
    EXPECT_EQ(Send("POST", c.Path, "{\"fps\": 60}", "text/plain").Status, 299);
    ASSERT_EQ(appended.size(), 1U);
    EXPECT_EQ(appended[0], c.Report);
    // The body limit belongs to the route, not the handler, so it is read from the matched route
    // without sending anything.
    EXPECT_EQ(Routes().Match("POST", c.Path, std::nullopt).Route->MaxBodyBytes,
              ReportRoutes::MaxReportBytes);
  }
}

TEST_F(ReportRoutesTest, WithoutTheExperimentsOnlyTheMapReportExists) {
  // Switched off before the first request of the test. The map report has to keep working without
  // the experiments.
  spikes = false;
  EXPECT_EQ(Send("POST", "/api/benchmarks/map", "1", std::nullopt).Status, 299);
  for (const char* path : {"/api/spikes/media", "/api/spikes/sync", "/api/spikes/media/trigger",
                           "/api/spikes/sync/timeline", "/api/admin/spikes/media/trigger",
                           "/api/admin/spikes/sync/start", "/api/admin/spikes/sync/latency"}) {
    // NoMatch for both methods shows the path isn't registered at all; a path known under another
    // method would give MethodNotAllowed.
    EXPECT_EQ(Routes().Match("POST", path, std::nullopt).Outcome, RouteMatch::Outcomes::NoMatch)
        << path;
    EXPECT_EQ(Routes().Match("GET", path, std::nullopt).Outcome, RouteMatch::Outcomes::NoMatch)
        << path;
  }
}

TEST_F(ReportRoutesTest, MediaTriggerCountsAndStampsTheTrigger) {
  const auto before = NowMs();
  EXPECT_EQ(Get("/api/spikes/media/trigger").Body,
            R"({"seq":0,"atMs":null,"nowMs":)" + before + "}");
  // Moves the clock so that the trigger's stamp differs from the first reading. The sequence goes
  // from 0 to 1, and atMs equals nowMs because the answer is made at the moment of the trigger.
  clock.Advance(1500ms);
  const auto fired = Send("POST", "/api/admin/spikes/media/trigger", std::nullopt, std::nullopt);
  EXPECT_EQ(fired.Status, 200);
  EXPECT_EQ(fired.Body, R"({"seq":1,"atMs":)" + NowMs() + R"(,"nowMs":)" + NowMs() + "}");
}

TEST_F(ReportRoutesTest, SyncTimelineTakesItsQueryValues) {
  // One reading serves all the cases, since nothing advances the clock in this test.
  const auto now = clock.UtcNow().ToUnixMilliseconds();
  // Builds the whole expected body, with fields in the order the route writes them, because the
  // comparison is on text.
  const auto timeline = [&](int seq, const char* video, bool active, std::int64_t anchor,
                            std::int64_t position, int rate, int rtt, int jitter) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"videoId":")" + video + R"(","active":)" +
           (active ? "true" : "false") + R"(,"anchorMs":)" + std::to_string(anchor) +
           R"(,"anchorPositionMs":)" + std::to_string(position) + R"(,"rate":)" +
           std::to_string(rate) + R"(,"nowMs":)" + std::to_string(now) + R"(,"rttMs":)" +
           std::to_string(rtt) + R"(,"jitterMs":)" + std::to_string(jitter) + "}";
  };
  struct Case {
    const char* Method;
    const char* Target;
    int Status;
    std::string Body;
  };
  // The rows run in order on one timeline. Start leads by 3000 ms unless told otherwise, and
  // resume by 1500. Values are clamped: lead=60000 becomes 10000, lead=-5 becomes 0, at=-100
  // becomes 0 and rtt=5000 becomes 2000. The id "abc.def" isn't accepted, so "Ab_9-x" stays. The
  // refused lead=soon leaves the sequence at 3, so the pause after it gives 4. A second pause, a
  // latency change and a resume after stop don't raise the sequence, and latency without values
  // goes back to zero.
  const Case cases[] = {
      {"GET", "/api/spikes/sync/timeline", 200, timeline(0, "aqz-KE-bpKQ", false, 0, 0, 0, 0, 0)},
      {"POST", "/api/admin/spikes/sync/start", 200,
       timeline(1, "aqz-KE-bpKQ", true, now + 3000, 0, 1, 0, 0)},
      {"POST", "/api/admin/spikes/sync/start?v=Ab_9-x&at=-100&lead=60000", 200,
       timeline(2, "Ab_9-x", true, now + 10000, 0, 1, 0, 0)},
      {"POST", "/api/admin/spikes/sync/start?v=abc.def&at=4000&lead=-5", 200,
       timeline(3, "Ab_9-x", true, now, 4000, 1, 0, 0)},
      {"POST", "/api/admin/spikes/sync/start?lead=soon", 400, ""},
      {"POST", "/api/admin/spikes/sync/pause", 200,
       timeline(4, "Ab_9-x", true, now, 4000, 0, 0, 0)},
      {"POST", "/api/admin/spikes/sync/pause", 200,
       timeline(4, "Ab_9-x", true, now, 4000, 0, 0, 0)},
      {"POST", "/api/admin/spikes/sync/resume", 200,
       timeline(5, "Ab_9-x", true, now + 1500, 4000, 1, 0, 0)},
      {"POST", "/api/admin/spikes/sync/latency?rtt=5000&jitter=-1", 200,
       timeline(5, "Ab_9-x", true, now + 1500, 4000, 1, 2000, 0)},
      {"POST", "/api/admin/spikes/sync/latency", 200,
       timeline(5, "Ab_9-x", true, now + 1500, 4000, 1, 0, 0)},
      {"POST", "/api/admin/spikes/sync/stop", 200,
       timeline(6, "Ab_9-x", false, now + 1500, 4000, 1, 0, 0)},
      {"POST", "/api/admin/spikes/sync/resume?lead=0", 200,
       timeline(6, "Ab_9-x", false, now + 1500, 4000, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    const auto result = Send(c.Method, c.Target, std::nullopt, std::nullopt);
    EXPECT_EQ(result.Status, c.Status);
    EXPECT_EQ(result.Body, c.Body);
  }
}

TEST_F(ReportRoutesTest, HealthAndJoin) {
  // One seat and one admin are connected, yet the health answer counts one client: the admin isn't
  // included.
  Join("seat-1");
  ConnectAdmin();
  const auto health = Get("/api/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Headers.Find("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.Body, R"({"status":"ok","protocolVersion":1,"bridgeVersion":")" +
                             hub::ProtocolInfo::BridgeVersion() +
                             R"(","clients":1,"clientRoot":true})");
  EXPECT_EQ(Get("/api/admin/join").Body,
            R"({"urls":["http://bridge.local:5170/"],"hostname":"bridge","port":5170})");
}

}  // namespace
}  // namespace aislewing::api::test
