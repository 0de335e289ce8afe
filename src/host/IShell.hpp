#pragma once

#include <string>

namespace aislewing::host {

/// Hands a URL or a folder to the desktop (default browser, file manager) and returns at once.
///
/// Threading: may be called from any thread.
class IShell {
 public:
  virtual ~IShell() = default;
  /// Throws std::runtime_error when the desktop cannot open it.
  virtual void Open(const std::string& target) = 0;
};

}  // namespace aislewing::host
