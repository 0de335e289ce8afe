#pragma once

#include <string_view>

namespace aislewing::host {

/// Flag and answer values of the bridge's message boxes (caption "Aislewing", always in front).
struct MessageBoxFlags {
  static constexpr int ErrorIcon = 16;
  static constexpr int WarningIcon = 48;
  /// Yes and No buttons with the warning icon.
  static constexpr int YesNoWarning = 52;
  static constexpr int YesNoMask = 4;

  static constexpr int AnswerOk = 1;
  static constexpr int AnswerYes = 6;
  static constexpr int AnswerNo = 7;
};

/// Shows a message box for start-up and process events and returns the button pressed.
///
/// Threading: may be called from any thread; a call blocks until it is answered.
class IMessageBox {
 public:
  virtual ~IMessageBox() = default;
  virtual int Show(std::string_view text, int flags) = 0;
};

}  // namespace aislewing::host
