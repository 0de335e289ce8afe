/*
 * Starts real processes to check how an update hands over from one bridge to the next: a fake
 * bridge held open by a pipe, the runner, a fake installer, and the bridge started again. Each
 * case spawns the runner while the old bridge still lives, sees that no install log appears, then
 * ends the bridge and waits for the file that the restarted one leaves. That file lists the
 * arguments and working folder it got. A second test covers a runner program that does not exist.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/LinuxInstallerLauncher.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace aislewing::platform {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // text check.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Real processes end in real time: waits for the file, at most 20 s as a guard.
bool WaitForFile(const std::filesystem::path& path) {
  for (int i = 0; i < 2000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A fake bridge that runs until the test closes its standard input.
struct HeldBridge {
  pid_t Pid = 0;
  int Input = -1;

  explicit HeldBridge(const std::filesystem::path& program) {
    int pipeEnds[2];
    // O_CLOEXEC keeps the write end out of the spawned programs: a child with its own copy would
    // see no end of input when Exit closes this one. The copy that dup2 makes on descriptor 0 does
    // not carry the flag, so the bridge keeps its input.
    EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    std::string path = program.string();
    std::string hold = "--hold";
    char* argv[] = {path.data(), hold.data(), nullptr};
    EXPECT_EQ(posix_spawn(&Pid, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[0]);
    Input = pipeEnds[1];
  }
  // Closing the pipe ends the bridge, and waitpid then reaps it, because an ended child keeps its
  // pid until its parent collects it. Call it once: Input still holds the old number after the
  // close.
  void Exit() {
    ::close(Input);
    int status = 0;
    ::waitpid(Pid, &status, 0);
  }
};

TEST(UpdateRunner, WaitsForTheBridgeRunsTheInstallerAndRestartsTheBridgeAsItWasStarted) {
  enum class StartIn { BridgeFolder, OtherFolder, MissingFolder };
  struct Case {
    const char* InstallerExit;
    StartIn Folder;
    std::vector<std::string> BridgeArgs;
    std::string Lines;
  };
  // Exit statuses on Linux are 0 to 255; an installer ended by a signal has none. A start folder
  // that is gone leaves the bridge's own.
  const std::vector<Case> cases = {
      {"42", StartIn::BridgeFolder, {}, "arg: --UpdateResult\narg: 42\n"},
      {"signal", StartIn::BridgeFolder, {}, ""},
      {"0",
       StartIn::OtherFolder,
       {"--DataDir", "my data", "--Updates:Channel", "beta", "", "x=\"$HOME\" ; *"},
       "arg: --DataDir\narg: my data\narg: --Updates:Channel\narg: beta\narg: \n"
       "arg: x=\"$HOME\" ; *\narg: --UpdateResult\narg: 0\n"},
      {"3",
       StartIn::MissingFolder,
       {"--DataDir", "d"},
       "arg: --DataDir\narg: d\narg: --UpdateResult\narg: 3\n"},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    const auto bridgeFolder = temp.Path() / "bridge folder";
    const auto otherFolder = temp.Path() / "started here";
    const auto updates = temp.Path() / "updates";
    std::filesystem::create_directories(bridgeFolder);
    std::filesystem::create_directories(otherFolder);
    std::filesystem::create_directories(updates);
    const auto bridge = bridgeFolder / "aislewing";
    std::filesystem::copy_file(AISLEWING_FAKE_BRIDGE_PATH, bridge);
    const auto log = updates / "install.log";
    ::setenv("AISLEWING_FAKE_INSTALLER_EXIT", c.InstallerExit, 1);
    const auto startFolder = c.Folder == StartIn::BridgeFolder  ? bridgeFolder
                             : c.Folder == StartIn::OtherFolder ? otherFolder
                                                                : temp.Path() / "gone";
    const auto ranIn = c.Folder == StartIn::OtherFolder ? otherFolder : bridgeFolder;

    HeldBridge running(bridge);
    LinuxInstallerLauncher launcher(AISLEWING_UPDATE_RUNNER_PATH, running.Pid);
    // Four fixed arguments come first: installer, log, bridge program and start folder. What
    // follows belongs to the bridge and must reach it unchanged, even an empty string or shell
    // characters.
    std::vector<std::string> arguments = {AISLEWING_FAKE_INSTALLER_PATH, log.string(),
                                          bridge.string(), startFolder.string()};
    arguments.insert(arguments.end(), c.BridgeArgs.begin(), c.BridgeArgs.end());
    const pid_t runner = launcher.Spawn(arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(log)) << "the installer ran before the bridge exited";

    running.Exit();
    const auto restarted = ranIn / "restarted.txt";
    ASSERT_TRUE(WaitForFile(restarted)) << c.InstallerExit;
    // The file can exist before it is fully written, so the process has to end before the read
    // below. In the first case it then holds the lines for --UpdateResult and 42, followed by the
    // bridge folder as "cwd:".
    int status = 0;
    ::waitpid(runner, &status, 0);  // the runner became the restarted bridge
    EXPECT_EQ(ReadAll(restarted), c.Lines + "cwd: " + ranIn.string() + "\n");
    EXPECT_NE(ReadAll(log).find("fake installer ran with log " + log.string()), std::string::npos)
        << ReadAll(log);
  }
  ::unsetenv("AISLEWING_FAKE_INSTALLER_EXIT");
}

TEST(UpdateRunner, ALauncherWithoutItsRunnerFailsToStart) {
  LinuxInstallerLauncher launcher("/nonexistent/aislewing-update-runner");
  EXPECT_THROW(launcher.Launch({"a", "b", "c", "d"}), std::system_error);
}

}  // namespace
}  // namespace aislewing::platform
