#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Sha256.hpp"
#include "host/FakeUpdateConditions.hpp"
#include "host/TestBridge.hpp"
#include "host/UpdateSigningKey.hpp"
#include "platform/LinuxInstallerLauncher.hpp"
#include "support/LoopbackHttpServer.hpp"

// POSIX leaves this declaration to the program; posix_spawn below needs it to give the child this
// process's environment.
extern char** environ;

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;

using aislewing::test::RecordingLauncher;

// Needs a serving bridge whose answer is a JSON object with a string "state", because the result
// of Find is used directly.
std::string State(std::uint16_t port) {
  const auto answer = test::HttpGet(port, "/api/admin/update");
  const auto tree = JsonReader::Parse(answer.Body);
  return tree.AsObject().Find("state")->AsString();
}

// Real time: the bridge's own loop checks and downloads at once; at most 20 s as a guard.
bool WaitForState(std::uint16_t port, const std::string& state) {
  // 400 rounds of 50 ms give the 20 s, not counting the time the requests take.
  for (int i = 0; i < 400; ++i) {
    if (State(port) == state) return true;
    std::this_thread::sleep_for(50ms);
  }
  // A time-out is returned, not asserted, so that the caller can print the state the bridge is
  // stuck in.
  return false;
}

/// The installation is asked for from the bridge window's route, or (true) from the icon's
/// install item, answering "Yes" to its question.
class UpdateInstallEndToEnd : public ::testing::TestWithParam<bool> {};

// Bool() yields false and true, so the test body below runs twice, each time with its own bridge
// and server.
INSTANTIATE_TEST_SUITE_P(FromTheWindowOrTheIcon, UpdateInstallEndToEnd, ::testing::Bool());

TEST_P(UpdateInstallEndToEnd, TheBridgeChecksDownloadsInstallsStopsAndHandsTheInstallerOver) {
  const bool fromTheIcon = GetParam();
  aislewing::test::SigningKey key;
  aislewing::test::LoopbackHttpServer server;
  // The payload's size and SHA-256 are computed from this same string, so its content can be
  // anything as long as the server hands out exactly these bytes.
  const std::string installer(200000, 'i');
  // The server has to exist before the payload, which carries its address. The version must be
  // newer than the running bridge's or there is nothing to offer.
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
  // The lambda holds its own shared_ptr, so the curl transport lives as long as the fallback that
  // uses it.
  bridge.transport->SetFallback([curl](const HttpRequest& request, std::stop_token stop) {
    if (!request.Url.starts_with("http://127.0.0.1:")) {
      return aislewing::test::FakeHttpTransport::Failure(HttpErrorKind::Network);
    }
    return curl->Send(request, std::move(stop));
  });
  // The bridge has to know the public half of the key that signed the token; otherwise the update
  // does not verify and "ready" is never reached.
  context.UpdateKeys = std::vector<std::string>{key.PublicText()};
  auto launcher = std::make_shared<RecordingLauncher>();
  // The test keeps its own pointer because the context is moved into the Program, and the calls
  // are read after the run.
  context.Desktop.Installer = launcher;
  // No file is created at this path here. It is handed through to the launcher and compared there.
  context.ProgramPath = bridge.folder.Path() / "program" / "aislewing";

  Program program(std::move(context));
  ASSERT_TRUE(program.Start());
  const auto port = program.Endpoints().at(0).Port;
  ASSERT_TRUE(WaitForState(port, "ready")) << State(port);

  // The notification-area icon offers the update and tells that it is ready.
  EXPECT_TRUE(test::Eventually([&] { return bridge.tray->Label() == "Install update 99.0.0"; }))
      << bridge.tray->Label().value_or("(none)");
  // The state can be "ready" before the tray has caught up, so the tray is polled. Comparing the
  // whole list afterwards also catches a second balloon that is there by then.
  EXPECT_TRUE(test::Eventually([&] { return !bridge.tray->Balloons().empty(); }));
  EXPECT_EQ(bridge.tray->Balloons(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Aislewing 99.0.0 is ready",
                 "It installs at the next start, or now from the bridge window."}}));

  // The icon's install item asks first while a seat is connected; "No" installs nothing.
  std::optional<TrayActions> actions;
  {
    // The actions are copied out under the mutex so that Install() can run later without holding
    // it.
    std::lock_guard lock(bridge.trayMutex);
    actions = bridge.trayActions;
  }
  // Both the optional and the function inside it must be set before the call below.
  ASSERT_TRUE(actions && actions->Install);
  {
    test::TestSocket seat(port, "/ws");
    ASSERT_TRUE(seat.WaitFor("snapshot"));
    // Receiving a snapshot does not prove that the seat is counted yet, and the question's text
    // depends on the count.
    ASSERT_TRUE(test::Eventually([&] { return program.Clients().SeatClientCount() == 1; }));
    actions->Install();
    EXPECT_EQ(bridge.messageBox->Texts(),
              std::vector<std::string>{
                  "Install Aislewing 99.0.0 now?\n\n1 seat is connected and a flight plan is "
                  "loaded. Seats go blank until Aislewing is back, then reconnect by themselves."});
    // After "No" the offer stays as it was, so it can be asked for again.
    EXPECT_EQ(State(port), "ready");
    EXPECT_EQ(bridge.tray->Label(), "Install update 99.0.0");
  }

  if (fromTheIcon) {
    // Asked again (the plan is still loaded), "Yes" installs, with no problem to tell.
    bridge.messageBox->answer = MessageBoxFlags::AnswerYes;
    actions->Install();
    const auto texts = bridge.messageBox->Texts();
    // An assertion that ends the test, since texts[1] below would be out of range with fewer
    // entries.
    ASSERT_EQ(texts.size(), 2u);
    // The seat's socket has gone out of scope, but the bridge may or may not still count it, so
    // just the fixed start of the text is compared.
    EXPECT_TRUE(texts[1].starts_with("Install Aislewing 99.0.0 now?\n\n")) << texts[1];
  } else {
    // This route does not go through the message box, whose answer is still "No" in this branch,
    // and yet the installation goes ahead.
    const auto answer = test::HttpExchange(port, "POST", "/api/admin/update/install", {}, "");
    EXPECT_EQ(answer.Status, 200);
  }
  program.Run();  // returns once the installation has asked the bridge to stop

  ASSERT_EQ(launcher->Calls.size(), 1u);
  // Once the installation has begun the icon no longer offers it.
  EXPECT_EQ(bridge.tray->Label(), std::nullopt);
  // The recorded call holds the installer, the log file, the program and the working folder at 0
  // to 3, and the restart arguments from 4 on.
  const auto& call = launcher->Calls[0];
  const auto updates = bridge.folder.Path() / "data" / "updates";
  // The installer lies one folder below "updates". That folder's name is not fixed here, so the
  // test goes up two levels and compares the result.
  EXPECT_EQ(std::filesystem::path(call[0]).parent_path().parent_path(), updates);
  EXPECT_EQ(call[1], (updates / "install.log").string());
  EXPECT_EQ(call[2], (bridge.folder.Path() / "program" / "aislewing").string());
  // It starts again where it was started, with its own arguments.
  EXPECT_EQ(call[3], (bridge.folder.Path() / "work").string());
  // The first context was moved away, so a second one is made from the same settings to learn the
  // arguments the bridge was started with.
  const auto started =
      bridge.Context({"--Updates:Channel", "stable", "--Updates:Url", server.Url("/stable.json")})
          .Args;
  EXPECT_EQ(std::vector<std::string>(call.begin() + 4, call.end()), started);
  // This record has to outlive the bridge, because the next start reads it to tell whether the
  // update arrived.
  EXPECT_TRUE(std::filesystem::exists(updates / "installing.json"));
}

// A process standing for the quitting bridge, which the update runner waits for: it runs until
// the test lets it go.
class HeldBridgeProcess {
 public:
  // The child gets the pipe's read end as its standard input and this object keeps the write end.
  // Closing the write end gives the child end of file, which is its signal to quit.
  HeldBridgeProcess() {
    int ends[2];
    // Without O_CLOEXEC the child would inherit the write end too, and its own copy would keep end
    // of file from ever coming. The duplicate made on descriptor 0 does not carry the flag, so it
    // survives the exec.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    std::string path = AISLEWING_FAKE_BRIDGE_PATH;
    std::string hold = "--hold";
    // posix_spawn wants mutable, null-terminated strings, hence the std::string variables and the
    // closing nullptr.
    char* argv[] = {path.data(), hold.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    input_ = ends[1];
  }
  // Lets the child go even when a failed assertion leaves the test early.
  ~HeldBridgeProcess() { Exit(); }
  // A copy would close the same descriptor and wait for the same child a second time.
  HeldBridgeProcess(const HeldBridgeProcess&) = delete;
  HeldBridgeProcess& operator=(const HeldBridgeProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The pipe must be closed before waitpid, which would otherwise block on a child still held.
  // Waiting also reaps the child; as a zombie its pid would still exist. The descriptor set to -1
  // turns a second call, such as the destructor's, into a no-op.
  void Exit() {
    if (input_ < 0) return;
    ::close(input_);
    input_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// The arguments the stand-in bridge was restarted with, from its "arg: " lines.
std::vector<std::string> RestartedArguments(const std::filesystem::path& file) {
  // A file that cannot be opened gives an empty list, which suits polling. The 5 below is the
  // length of "arg: ", so "arg: --DataDir" becomes "--DataDir".
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("arg: ")) args.push_back(line.substr(5));
  }
  return args;
}

// The hyphen matters: "install.log" and "installing.json" lie in the same folder and must not
// count. The folder must exist, or the iterator throws.
bool HasInstallerCopy(const std::filesystem::path& updates) {
  for (const auto& entry : std::filesystem::directory_iterator(updates)) {
    if (entry.path().filename().string().starts_with("install-")) return true;
  }
  return false;
}

TEST(UpdateEndToEnd, TheRunnerRestartsTheBridgeWithItsArgumentsAndTheRestartShowsTheOutcome) {
  aislewing::test::SigningKey key;
  aislewing::test::LoopbackHttpServer server;
  // The update's installer is the stand-in installer program, run by the runner from its copy.
  std::ifstream installerFile(AISLEWING_FAKE_INSTALLER_PATH, std::ios::binary);
  const std::string installer{std::istreambuf_iterator<char>(installerFile),
                              std::istreambuf_iterator<char>()};
  // A file that could not be opened also ends up here as an empty string.
  ASSERT_FALSE(installer.empty());
  const std::string payload =
      R"({"v":1,"kid":")" + key.Id() + R"(","product":"aislewing","channel":"beta",)" +
      R"("version":"99.0.0","url":")" + server.Url("/installer") + R"(","size":)" +
      std::to_string(installer.size()) + R"(,"sha256":")" + Sha256::Hex(installer) + R"("})";
  server.Answer("/beta.json", aislewing::test::LoopbackAnswer::Json(
                                  200, R"({"update":")" + key.Token(payload) + R"("})"));
  server.Answer("/installer",
                aislewing::test::LoopbackAnswer::Text(200, installer, "application/octet-stream"));

  test::BridgeFolder bridge;
  auto curl = std::make_shared<CurlHttpTransport>();
  bridge.transport->SetFallback([curl](const HttpRequest& request, std::stop_token stop) {
    if (!request.Url.starts_with("http://127.0.0.1:")) {
      return aislewing::test::FakeHttpTransport::Failure(HttpErrorKind::Network);
    }
    return curl->Send(request, std::move(stop));
  });
  // Started from a folder of its own, with a data folder that is not the default one and an
  // exit code left over from an earlier update.
  const auto data = bridge.folder.Path() / "elsewhere" / "my data";
  const auto work = bridge.folder.Path() / "work";
  const auto program = bridge.folder.Path() / "program" / "aislewing";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(program.parent_path());
  // The runner really starts this path, so a runnable program has to be there.
  std::filesystem::copy_file(AISLEWING_FAKE_BRIDGE_PATH, program);
  const std::vector<std::string> settings = {
      "--DataDir",         data.string(), "--UpdateResult", "5",
      "--Updates:Channel", "beta",        "--Updates:Url",  server.Url("/beta.json")};
  // Both bridges get the same folder, key, program path and settings; the launcher is what
  // differs.
  const auto makeContext = [&](std::shared_ptr<IInstallerLauncher> launcher) {
    auto context = bridge.Context(settings);
    context.UpdateKeys = std::vector<std::string>{key.PublicText()};
    context.Desktop.Installer = std::move(launcher);
    context.ProgramPath = program;
    return context;
  };
  auto firstContext = makeContext(nullptr);
  std::vector<std::string> expected = firstContext.Args;
  // Cuts from "--UpdateResult" up to but not including "--Updates:Channel", which removes the flag
  // and its "5". This relies on the two standing directly before the channel in the settings.
  expected.erase(std::find(expected.begin(), expected.end(), "--UpdateResult"),
                 std::find(expected.begin(), expected.end(), "--Updates:Channel"));
  // The new result goes to the end of the list, so the old code 5 must be replaced by 3 and not
  // kept beside it.
  expected.insert(expected.end(), {"--UpdateResult", "3"});

  ::setenv("AISLEWING_FAKE_INSTALLER_EXIT", "3", 1);
  HeldBridgeProcess quitting;
  // The runner waits for the given pid to end. The test process itself lives on, so it is given
  // the held process instead of its own pid.
  firstContext.Desktop.Installer = std::make_shared<platform::LinuxInstallerLauncher>(
      AISLEWING_UPDATE_RUNNER_PATH, quitting.Pid());
  {
    // The inner scope destroys this Program before the second one opens the same data folder.
    Program first(std::move(firstContext));
    ASSERT_TRUE(first.Start());
    const auto port = first.Endpoints().at(0).Port;
    ASSERT_TRUE(WaitForState(port, "ready")) << State(port);
    EXPECT_EQ(test::HttpExchange(port, "POST", "/api/admin/update/install", {}, "").Status, 200);
    first.Run();  // returns once the installation has asked the bridge to stop
  }
  const auto updates = data / "updates";
  // The runner is still waiting for the held process, so the record and the installer copy must
  // both be there.
  EXPECT_TRUE(std::filesystem::exists(updates / "installing.json"));
  EXPECT_TRUE(HasInstallerCopy(updates));

  quitting.Exit();
  const auto restarted = work / "restarted.txt";
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(restarted); }, 20s));
  // The file can exist before it is fully written, so the count is awaited first and the content
  // compared afterwards.
  ASSERT_TRUE(test::Eventually([&] {
    return RestartedArguments(restarted).size() == expected.size();
  })) << ::testing::PrintToString(RestartedArguments(restarted))
      << " instead of " << ::testing::PrintToString(expected);
  ::unsetenv("AISLEWING_FAKE_INSTALLER_EXIT");
  EXPECT_EQ(RestartedArguments(restarted), expected);

  // The restarted bridge, with those arguments: its data folder, the outcome, the clean-up.
  auto secondContext = makeContext(std::make_shared<RecordingLauncher>());
  // The data folder and the result now come from what the runner passed on, not from the settings
  // above.
  secondContext.Args = RestartedArguments(restarted);
  Program second(std::move(secondContext));
  ASSERT_TRUE(second.Start());
  const auto port = second.Endpoints().at(0).Port;
  // A missing or null member becomes an empty string, so the polling below can simply wait for
  // text.
  const auto notInstalled = [&] {
    const auto body = JsonReader::Parse(test::HttpGet(port, "/api/admin/update").Body);
    const auto* text = body.AsObject().Find("notInstalled");
    return text != nullptr && text->IsString() ? text->AsString() : std::string();
  };
  // The update service starts once the host serves.
  EXPECT_TRUE(test::Eventually([&] { return !notInstalled().empty(); }));
  // The 3 has travelled from the environment through the installer's exit code and
  // "--UpdateResult" into this text.
  EXPECT_EQ(notInstalled(),
            "The installer stopped with error 3. Details: updates/install.log in the data folder.");
  EXPECT_FALSE(std::filesystem::exists(updates / "installing.json"));
  EXPECT_FALSE(HasInstallerCopy(updates));
  // The default data folder must stay untouched, which shows that both bridges kept to
  // "--DataDir".
  EXPECT_FALSE(std::filesystem::exists(bridge.folder.Path() / "data" / "updates"));
  second.Stop();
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
  // The install action is set even with updates off, so calling it has to be harmless.
  ASSERT_TRUE(actions && actions->Install);
  actions->Install();
  EXPECT_EQ(bridge.tray->Label(), std::nullopt);
  EXPECT_TRUE(bridge.tray->Balloons().empty());
  EXPECT_TRUE(bridge.messageBox->Texts().empty());
  EXPECT_EQ(State(port), "off");
  // Stopping first means that the launcher is inspected after the bridge has finished its work.
  program.Stop();
  EXPECT_TRUE(launcher->Calls.empty());
}

}  // namespace
}  // namespace aislewing::host
