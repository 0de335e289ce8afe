/*
 * Answers a message box from its flags alone, without reading input: the text is logged, then
 * written to the stream together with the chosen answer, which the caller gets back.
 */
#include "platform/ConsoleMessageBox.hpp"

#include <iostream>

namespace aislewing::platform {

ConsoleMessageBox::ConsoleMessageBox(int yesNoAnswer, std::ostream* err, Logger log)
    : yesNoAnswer_(yesNoAnswer), err_(err ? err : &std::cerr), log_(std::move(log)) {}

int ConsoleMessageBox::Show(std::string_view text, int flags) {
  const bool question = (flags & host::MessageBoxFlags::YesNoMask) != 0;
  const int answer = question ? yesNoAnswer_ : host::MessageBoxFlags::AnswerOk;
  // The bits of 0x70 are compared as one value, so an icon that merely shares a bit with ErrorIcon
  // is logged as a warning.
  const bool error = (flags & 0x70) == host::MessageBoxFlags::ErrorIcon;
  log_.Log(error ? LogLevel::Error : LogLevel::Warning, "Aislewing: {Text}", text);
  {
    std::lock_guard lock(mutex_);
    *err_ << "Aislewing: " << text << '\n';
    if (question) {
      *err_ << "Aislewing: answered " << (answer == host::MessageBoxFlags::AnswerYes ? "Yes" : "No")
            << '\n';
    }
    err_->flush();
  }
  if (question) {
    log_.Info("Answered {Answer}", answer == host::MessageBoxFlags::AnswerYes ? "Yes" : "No");
  }
  return answer;
}

}  // namespace aislewing::platform
