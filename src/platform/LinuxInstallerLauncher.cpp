/*
 * Starts the runner as a separate process: Spawn builds its argument vector, file actions and
 * attributes, launches it and returns its process id without waiting for it.
 */
#include "platform/LinuxInstallerLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace aislewing::platform {

LinuxInstallerLauncher::LinuxInstallerLauncher(std::filesystem::path runner, pid_t waitFor)
    : runner_(std::move(runner)), waitFor_(waitFor != 0 ? waitFor : ::getpid()) {}

pid_t LinuxInstallerLauncher::Spawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {runner_.string(), "--bridge-pid", std::to_string(waitFor_)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must be complete before this loop; a later
  // insertion could move the strings and leave the pointers dangling. With the single argument "a"
  // the vector holds the runner, --bridge-pid, the process id, "a" and the closing null.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A session of its own, default signal handling and nothing blocked: the runner must not go
  // down with the bridge's terminal or inherit the bridge's signal set-up.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The signal mask and the default set given above take effect only because their flags are set
  // here.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, runner_.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error code instead of setting errno, so the code can wait until both
  // spawn objects have been destroyed.
  if (error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "Can't start the update runner " + runner_.string());
  }
  return pid;
}

}  // namespace aislewing::platform
