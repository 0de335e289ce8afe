#pragma once

#include <string>
#include <vector>

namespace aislewing::host {

/// Starts the update installer after the bridge has stopped, in a process that outlives the
/// bridge: it waits for the bridge to exit, runs the installer and then starts the bridge again
/// with the arguments it was started with and the installer's exit code (`--UpdateResult`).
///
/// Threading: called once, on the thread that stops the bridge.
class IInstallerLauncher {
 public:
  virtual ~IInstallerLauncher() = default;
  /// `arguments` is the argument vector: the installer, its log file, the bridge program, the
  /// folder the bridge starts again in, then the bridge's own arguments, in this order; no
  /// element is ever read by a command interpreter.
  /// Returns once the hand-off process runs; throws std::system_error when it cannot be started.
  virtual void Launch(const std::vector<std::string>& arguments) = 0;
};

}  // namespace aislewing::host
