#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
}  // namespace aislewing::api
