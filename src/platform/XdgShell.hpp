#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/Log.hpp"
#include "host/IShell.hpp"

namespace aislewing::platform {

/// Opens URLs and folders with "xdg-open", started with an argument vector (never through a
/// shell, so a target cannot become a command) and not waited for. Without a display
/// (neither DISPLAY nor WAYLAND_DISPLAY set) nothing is started and a log line says so.
///
/// Threading: Open may be called from any thread.
class XdgShell final : public host::IShell {
 public:
  using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

  explicit XdgShell(EnvironmentLookup environment = {}, std::string program = "xdg-open",
                    Logger log = Logger("Aislewing.Platform.Shell"));

  /// Throws std::runtime_error when the program cannot be started.
  void Open(const std::string& target) override;

 private:
  EnvironmentLookup environment_;
  std::string program_;
  Logger log_;
};

}  // namespace aislewing::platform
