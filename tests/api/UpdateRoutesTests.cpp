/*
 * Checks that the update routes answer the state as it is after their step, and that a check still
 * running ends when its client leaves. Both tests map the routes onto a fake IUpdateApi, match a
 * request against the route table and invoke the handler through the binder, with no server
 * between. SettledAnswer then waits for an answer that comes later. The first fake returns at
 * once; the second blocks in Check until its stop token fires, and counts under a lock what the
 * test waits for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "api/CoreRoutes.hpp"
#include "api/RequestBinder.hpp"
#include "api/RouteTable.hpp"
#include "api/SettledAnswer.hpp"
#include "api/UpdateRoutes.hpp"
#include "support/CapturedLog.hpp"

namespace aislewing::api {
namespace {

// Records the calls; each one changes the state so the answer shows whether it came after it.
class FakeUpdates final : public IUpdateApi {
 public:
  hub::UpdateBody Body() const override {
    hub::UpdateBody body;
    body.State = "current";
    body.Version = "1.2.3";
    // The latest call travels in the problem field, so an answer built before its step would carry
    // the previous step's name, or null if there was none.
    body.Problem = calls.empty() ? std::nullopt : std::optional<std::string>(calls.back());
    return body;
  }
  void Check(std::stop_token) override { calls.push_back("check"); }
  void StartInstall() override { calls.push_back("install"); }
  void Dismiss() override { calls.push_back("dismiss"); }

  std::vector<std::string> calls;
};

TEST(UpdateRoutes, EveryRouteAnswersTheStateAfterItsStep) {
  aislewing::test::CapturedLog log;
  WaitingWork waiting;
  RouteTable routes;
  auto updates = std::make_shared<FakeUpdates>();
  auto admin = routes.MapAdminGroup(std::string(AdminGroup));
  UpdateRoutes::Map(admin, updates, waiting);
  RequestBinder binder(log.MakeLogger("Binding"));

  struct Case {
    std::string Method;
    std::string Path;
    std::string Body;
  };
  // GET comes first, while no call has been recorded, so problem is null. Its Body is the whole
  // expected answer; for the POST rows it is only the name expected in problem.
  const std::vector<Case> cases = {
      {"GET", "/api/admin/update",
       R"({"state":"current","version":"1.2.3","next":null,"notes":null,"size":null,)"
       R"("downloaded":null,"waiting":false,"checked":null,"problem":null,)"
       R"("notInstalled":null,"interrupts":null,"updated":null})"},
      {"POST", "/api/admin/update/check", "check"},
      {"POST", "/api/admin/update/install", "install"},
      {"POST", "/api/admin/update/dismiss", "dismiss"},
  };
  for (const auto& c : cases) {
    Request request;
    request.Method = c.Method;
    request.Path = request.Target = c.Path;
    // A body sent with a POST is not read.
    if (c.Method == "POST") {
      // Not valid JSON although the header says it is, so a handler that tried to read it could
      // not answer 200.
      request.Body = "not json";
      request.HasBody = true;
      request.Headers.Set("Content-Type", "application/json");
    }
    const auto match = routes.Match(request.Method, request.Path, request.Header("Content-Type"));
    ASSERT_EQ(match.Outcome, RouteMatch::Outcomes::Matched) << c.Path;
    const auto result = test::SettledAnswer(binder.Invoke(*match.Route, request));
    EXPECT_EQ(result.Status, 200) << c.Path;
    EXPECT_EQ(result.Headers.Find("Content-Type"), "application/json; charset=utf-8") << c.Path;
    if (c.Method == "GET") {
      EXPECT_EQ(result.Body, c.Body);
    } else {
      EXPECT_NE(result.Body.find(R"("problem":")" + c.Body + "\""), std::string::npos) << c.Path;
    }
  }
}

// A check that waits on the update server until its stop token fires, and says so.
class SilentServerUpdates final : public IUpdateApi {
 public:
  hub::UpdateBody Body() const override {
    hub::UpdateBody body;
    body.State = "current";
    return body;
  }
  void Check(std::stop_token abort) override {
    std::unique_lock lock(mutex_);
    ++checking_;
    changed_.notify_all();
    // The condition never holds, so only a stop request ends this wait. The lock is released
    // meanwhile, which lets WaitChecking and Cancelled in. Waiting on a stop token is also why
    // changed_ is a condition_variable_any.
    changed_.wait(lock, abort, [] { return false; });
    cancelled_ += abort.stop_requested() ? 1 : 0;
    changed_.notify_all();
  }
  void StartInstall() override {}
  void Dismiss() override {}

  /// Waits (in real time, as a guard against a hung test) until `count` checks have begun.
  bool WaitChecking(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return checking_ >= count; });
  }
  int Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  // Guards both counts: Check changes them while the test's thread reads them.
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int checking_ = 0;
  int cancelled_ = 0;
};

TEST(UpdateRoutes, ACheckAnswersLaterAndEndsWhenItsClientLeaves) {
  aislewing::test::CapturedLog log;
  WaitingWork waiting;
  RouteTable routes;
  auto updates = std::make_shared<SilentServerUpdates>();
  auto admin = routes.MapAdminGroup(std::string(AdminGroup));
  UpdateRoutes::Map(admin, updates, waiting);
  RequestBinder binder(log.MakeLogger("Binding"));

  std::stop_source client;
  Request request;
  request.Method = "POST";
  request.Path = request.Target = "/api/admin/update/check";
  request.Abort = client.get_token();
  const auto match = routes.Match(request.Method, request.Path, std::nullopt);
  ASSERT_EQ(match.Outcome, RouteMatch::Outcomes::Matched);
  // The handler returns at once with the check still running on the update server.
  const auto pending = binder.Invoke(*match.Route, request);
  ASSERT_TRUE(pending.Pending);
  // The check has to be under way before the client leaves; stopped earlier, the request could be
  // dropped before Check was called, and the test would not show a running check being ended.
  ASSERT_TRUE(updates->WaitChecking(1));
  EXPECT_EQ(updates->Cancelled(), 0);

  client.request_stop();
  // Waits without a limit, so if the client's stop did not reach Check, the test would hang here.
  const auto answer = test::SettledAnswer(pending);
  EXPECT_EQ(updates->Cancelled(), 1);
  // The client's leaving ends only the wait on the update server: the handler still completes with
  // the current state, not with an error.
  EXPECT_EQ(answer.Status, 200);
  EXPECT_NE(answer.Body.find(R"("state":"current")"), std::string::npos);
}

}  // namespace
}  // namespace aislewing::api
