#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Sha256.hpp"
#include "host/FakeUpdateConditions.hpp"
#include "host/TestBridge.hpp"
#include "host/UpdateSigningKey.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;

using aislewing::test::RecordingLauncher;

std::string State(std::uint16_t port) {
  const auto answer = test::HttpGet(port, "/api/admin/update");
  const auto tree = JsonReader::Parse(answer.Body);
  return tree.AsObject().Find("state")->AsString();
}

// Real time: the bridge's own loop checks and downloads at once; at most 20 s as a guard.
bool WaitForState(std::uint16_t port, const std::string& state) {
  for (int i = 0; i < 400; ++i) {
    if (State(port) == state) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

/// The installation is asked for from the bridge window's route, or (true) from the icon's
/// install item, answering "Yes" to its question.
class UpdateInstallEndToEnd : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(FromTheWindowOrTheIcon, UpdateInstallEndToEnd, ::testing::Bool());

TEST_P(UpdateInstallEndToEnd, TheBridgeChecksDownloadsInstallsStopsAndHandsTheInstallerOver) {
  const bool fromTheIcon = GetParam();
  aislewing::test::SigningKey key;
  aislewing::test::LoopbackHttpServer server;
  const std::string installer(200000, 'i');
  const std::string payload =
      R"({"v":1,"kid":")" + key.Id() + R"(","product":"aislewing","channel":"stable",)" +
      R"("version":"99.0.0","url":")" + server.Url("/installer") + R"(","size":)" +
      std::to_string(installer.size()) + R"(,"sha256":")" + Sha256::Hex(installer) + R"("})";
  server.Answer("/stable.json", aislewing::test::LoopbackAnswer::Json(
                                    200, R"({"update":")" + key.Token(payload) + R"("})"));
  server.Answer("/installer",
                aislewing::test::LoopbackAnswer::Text(200, installer, "application/octet-stream"));

  test::BridgeFolder bridge;
  auto context =
      bridge.Context({"--Updates:Channel", "stable", "--Updates:Url", server.Url("/stable.json")});
  // Only the loopback update server is reached, through the real client.
  auto curl = std::make_shared<CurlHttpTransport>();
  bridge.transport->SetFallback([curl](const HttpRequest& request, std::stop_token stop) {
    if (!request.Url.starts_with("http://127.0.0.1:")) {
      return aislewing::test::FakeHttpTransport::Failure(HttpErrorKind::Network);
    }
    return curl->Send(request, std::move(stop));
  });
  context.UpdateKeys = std::vector<std::string>{key.PublicText()};
  auto launcher = std::make_shared<RecordingLauncher>();
  context.Desktop.Installer = launcher;
  context.ProgramPath = bridge.folder.Path() / "program" / "aislewing";

  Program program(std::move(context));
  ASSERT_TRUE(program.Start());
  const auto port = program.Endpoints().at(0).Port;
  ASSERT_TRUE(WaitForState(port, "ready")) << State(port);

  // The notification-area icon offers the update and tells that it is ready.
  EXPECT_TRUE(test::Eventually([&] { return bridge.tray->Label() == "Install update 99.0.0"; }))
      << bridge.tray->Label().value_or("(none)");
  EXPECT_TRUE(test::Eventually([&] { return !bridge.tray->Balloons().empty(); }));
  EXPECT_EQ(bridge.tray->Balloons(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Aislewing 99.0.0 is ready",
                 "It installs at the next start, or now from the bridge window."}}));

  // The icon's install item asks first while a seat is connected; "No" installs nothing.
  std::optional<TrayActions> actions;
  {
    std::lock_guard lock(bridge.trayMutex);
    actions = bridge.trayActions;
  }
  ASSERT_TRUE(actions && actions->Install);
  {
    test::TestSocket seat(port, "/ws");
    ASSERT_TRUE(seat.WaitFor("snapshot"));
    ASSERT_TRUE(test::Eventually([&] { return program.Clients().SeatClientCount() == 1; }));
    actions->Install();
    EXPECT_EQ(bridge.messageBox->Texts(),
              std::vector<std::string>{
                  "Install Aislewing 99.0.0 now?\n\n1 seat is connected and a flight plan is "
                  "loaded. Seats go blank until Aislewing is back, then reconnect by themselves."});
    EXPECT_EQ(State(port), "ready");
    EXPECT_EQ(bridge.tray->Label(), "Install update 99.0.0");
  }

  if (fromTheIcon) {
    // Asked again (the plan is still loaded), "Yes" installs, with no problem to tell.
    bridge.messageBox->answer = MessageBoxFlags::AnswerYes;
    actions->Install();
    const auto texts = bridge.messageBox->Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[1].starts_with("Install Aislewing 99.0.0 now?\n\n")) << texts[1];
  } else {
    const auto answer = test::HttpExchange(port, "POST", "/api/admin/update/install", {}, "");
    EXPECT_EQ(answer.Status, 200);
  }
  program.Run();  // returns once the installation has asked the bridge to stop

  ASSERT_EQ(launcher->Calls.size(), 1u);
  // Once the installation has begun the icon no longer offers it.
  EXPECT_EQ(bridge.tray->Label(), std::nullopt);
  const auto& call = launcher->Calls[0];
  const auto updates = bridge.folder.Path() / "data" / "updates";
  EXPECT_EQ(std::filesystem::path(call[0]).parent_path().parent_path(), updates);
  EXPECT_EQ(call[1], (updates / "install.log").string());
  EXPECT_EQ(call[2], (bridge.folder.Path() / "program" / "aislewing").string());
  EXPECT_EQ(call[3], (bridge.folder.Path() / "program").string());
  EXPECT_TRUE(std::filesystem::exists(updates / "installing.json"));
}

TEST(UpdateEndToEnd, WithUpdatesOffTheIconOffersNothingAndItsInstallItemDoesNothing) {
  test::BridgeFolder bridge;
  auto launcher = std::make_shared<RecordingLauncher>();
  auto context = bridge.Context();
  context.Desktop.Installer = launcher;
  Program program(std::move(context));
  ASSERT_TRUE(program.Start());
  const auto port = program.Endpoints().at(0).Port;

  std::optional<TrayActions> actions;
  {
    std::lock_guard lock(bridge.trayMutex);
    actions = bridge.trayActions;
  }
  ASSERT_TRUE(actions && actions->Install);
  actions->Install();
  EXPECT_EQ(bridge.tray->Label(), std::nullopt);
  EXPECT_TRUE(bridge.tray->Balloons().empty());
  EXPECT_TRUE(bridge.messageBox->Texts().empty());
  EXPECT_EQ(State(port), "off");
  program.Stop();
  EXPECT_TRUE(launcher->Calls.empty());
}

}  // namespace
}  // namespace aislewing::host
