#pragma once

#include <string>
#include <vector>

namespace aislewing::host {

/// Starts the update installer after the bridge has stopped, in a process that outlives the
/// bridge: it waits for the bridge to exit, runs the installer and then starts the bridge again
/// with the installer's exit code (`--UpdateResult`).
///
/// Threading: called once, on the thread that stops the bridge.
class IInstallerLauncher {
 public:
  virtual ~IInstallerLauncher() = default;
  /// `arguments` is the argument vector: the installer, its log file, the bridge program and
  /// the bridge's folder, in this order; no element is ever read by a command interpreter.
  /// Returns once the hand-off process runs; throws std::system_error when it cannot be started.
  virtual void Launch(const std::vector<std::string>& arguments) = 0;
};

}  // namespace aislewing::host
