#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/IInstallerLauncher.hpp"

namespace aislewing::platform {

/// Hands the update installation to the runner program ("aislewing-update-runner", beside the
/// bridge): started with posix_spawn in a session of its own, with an argument vector (no shell)
/// and standard streams on /dev/null, so that it outlives the bridge. The runner waits for the
/// bridge's process to exit, runs the installer, then starts the bridge again with its own
/// arguments and the installer's exit code.
///
/// Threading: Launch may be called from any thread.
class LinuxInstallerLauncher final : public host::IInstallerLauncher {
 public:
  static constexpr std::string_view RunnerName = "aislewing-update-runner";

  /// `waitFor` is the process the runner waits for: this one, unless a test says otherwise.
  explicit LinuxInstallerLauncher(std::filesystem::path runner, pid_t waitFor = 0);

  /// Starts the runner with "--bridge-pid <pid>" and `arguments`; returns its process id.
  /// Throws std::system_error when it cannot be started.
  pid_t Spawn(const std::vector<std::string>& arguments);
  void Launch(const std::vector<std::string>& arguments) override { Spawn(arguments); }

 private:
  std::filesystem::path runner_;
  pid_t waitFor_;
};

}  // namespace aislewing::platform
