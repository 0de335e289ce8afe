#pragma once

#include <string>
#include <vector>

namespace aislewing::host {

/// The bridge's start-up routine and composition root: reads the configuration, opens the log,
/// creates the long-lived services once, starts them in order and runs until the process is
/// told to stop (SIGINT or SIGTERM).
class Program {
 public:
  /// Returns the process exit code; start-up errors are logged and give 1.
  static int Main(const std::vector<std::string>& args);
};

}  // namespace aislewing::host
