/*
 * Starts an external opener for a target when the environment shows a display, and otherwise only
 * logs the target. The environment is read through environment_, which falls back to getenv when
 * the caller passes an empty function. Each started opener gets a detached thread that waits for
 * it, so Open returns without waiting.
 */
#include "platform/XdgShell.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace aislewing::platform {

XdgShell::XdgShell(EnvironmentLookup environment, std::string program, Logger log)
    : environment_(std::move(environment)), program_(std::move(program)), log_(std::move(log)) {
  if (!environment_) {
    environment_ = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
  }
}

void XdgShell::Open(const std::string& target) {
  const auto display = environment_("DISPLAY");
  const auto wayland = environment_("WAYLAND_DISPLAY");
  if ((!display || display->empty()) && (!wayland || wayland->empty())) {
    log_.Info("No display: open {Target} yourself", target);
    return;
  }
  std::vector<char*> argv{program_.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    throw std::runtime_error("Can't open " + target + ": " + std::strerror(error));
  }
  // The opener is released at once; a small waiter reaps it so no zombie stays behind.
  std::thread([pid] {
    // The thread holds only a copy of pid, so it may outlive both this object and target.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace aislewing::platform
