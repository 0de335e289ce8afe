#pragma once

#include <mutex>
#include <ostream>

#include "common/Log.hpp"
#include "host/IMessageBox.hpp"

namespace aislewing::platform {

/// Message boxes without a desktop: the text goes to the log and to standard error, and a Yes/No
/// question gets the answer configured at start (No unless told otherwise), so an unattended
/// bridge never waits for a click.
///
/// Threading: Show may be called from any thread; mutex_ serialises writes to the stream.
class ConsoleMessageBox final : public host::IMessageBox {
 public:
  explicit ConsoleMessageBox(int yesNoAnswer = host::MessageBoxFlags::AnswerNo,
                             std::ostream* err = nullptr,
                             Logger log = Logger("Aislewing.Platform.MessageBox"));

  int Show(std::string_view text, int flags) override;

 private:
  const int yesNoAnswer_;
  std::ostream* err_;
  Logger log_;
  std::mutex mutex_;
};

}  // namespace aislewing::platform
