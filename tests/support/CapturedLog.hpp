#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Log.hpp"
#include "support/CapturingSink.hpp"

namespace aislewing::test {

/// A log manager of the test's own, at every level, whose entries are kept for inspection.
class CapturedLog {
 public:
  CapturedLog() {
    manager_.SetMinimumLevel(LogLevel::Trace);
    manager_.AddSink(sink_);
  }

  Logger MakeLogger(std::string category = "Test") { return Logger(std::move(category), manager_); }

  std::vector<LogEntry> Entries() const { return sink_->Entries(); }
  std::vector<std::string> Messages() const { return sink_->Messages(); }
  /// Whether any message contains `text`.
  bool Contains(std::string_view text) const {
    for (const auto& message : Messages()) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  LogManager manager_;
};

}  // namespace aislewing::test
