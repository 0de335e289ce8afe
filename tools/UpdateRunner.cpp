// The update runner: started by the bridge (platform/LinuxInstallerLauncher) as it quits for an
// update. It waits for the bridge's process to exit, runs the installer as a program with the
// log path as its argument and its output going to that log, then starts the bridge again in
// START-FOLDER (the bridge's own folder when that cannot be entered) with the bridge's own
// arguments followed by "--UpdateResult <exit code>" (no code when the installer was ended by a
// signal). The bridge hands its arguments over without any earlier exit code.
//
//   aislewing-update-runner --bridge-pid PID INSTALLER LOG BRIDGE START-FOLDER [BRIDGE-ARG...]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

int g_log = -1;

void Note(std::string_view text) {
  if (g_log < 0) return;
  std::string line = "aislewing-update-runner: ";
  line.append(text);
  line.push_back('\n');
  [[maybe_unused]] const auto written = ::write(g_log, line.data(), line.size());
}

void WaitForExit(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd watch{pidfd, POLLIN, 0};
    while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return;
  }
  if (errno == ESRCH) return;
  // Without process descriptors: look every 200 ms.
  while (::kill(pid, 0) == 0 || errno == EPERM) ::usleep(200 * 1000);
}

// The installer's exit code; none when it could not run or was ended by a signal.
std::optional<int> RunInstaller(const char* installer, const char* log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (g_log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, g_log, 1);
    posix_spawn_file_actions_adddup2(&actions, g_log, 2);
  }
  char* argv[] = {const_cast<char*>(installer), const_cast<char*>(log), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, installer, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    Note(std::string("can't start the installer: ") + std::strerror(error));
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  Note("the installer was ended by signal " + std::to_string(WTERMSIG(status)));
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::string_view(argv[1]) != "--bridge-pid") return 2;
  const std::string_view pidText(argv[2]);
  pid_t bridgePid = 0;
  if (std::from_chars(pidText.data(), pidText.data() + pidText.size(), bridgePid).ec !=
          std::errc() ||
      bridgePid <= 0) {
    return 2;
  }
  const char* installer = argv[3];
  const char* log = argv[4];
  const char* bridge = argv[5];
  const char* startFolder = argv[6];

  WaitForExit(bridgePid);
  g_log = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::optional<int> code = RunInstaller(installer, log);

  if (::chdir(startFolder) != 0) {
    Note(std::string("can't enter the folder the bridge was started in: ") + std::strerror(errno));
    std::string bridgeFolder(bridge);
    const auto slash = bridgeFolder.rfind('/');
    bridgeFolder.resize(slash == std::string::npos ? 0 : std::max<std::size_t>(slash, 1));
    if (bridgeFolder.empty() || ::chdir(bridgeFolder.c_str()) != 0) {
      Note(std::string("can't enter the bridge's folder: ") + std::strerror(errno));
      return 1;
    }
  }
  std::string codeText = code ? std::to_string(*code) : std::string();
  std::vector<char*> bridgeArgv = {const_cast<char*>(bridge)};
  for (int i = 7; i < argc; ++i) bridgeArgv.push_back(argv[i]);
  if (code) {
    bridgeArgv.push_back(const_cast<char*>("--UpdateResult"));
    bridgeArgv.push_back(codeText.data());
  }
  bridgeArgv.push_back(nullptr);
  ::execv(bridge, bridgeArgv.data());
  Note(std::string("can't start the bridge again: ") + std::strerror(errno));
  return 1;
}
