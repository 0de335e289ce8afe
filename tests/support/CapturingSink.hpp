#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/Log.hpp"

namespace aislewing::test {

/// A log sink that keeps every entry it is given, for the test to inspect. Written to from any
/// thread; the getters return copies.
class CapturingSink final : public LogSink {
 public:
  void Write(const LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }

  std::vector<LogEntry> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : Entries()) messages.push_back(entry.Message);
    return messages;
  }
  /// The messages of `category`'s entries, in order.
  std::vector<std::string> MessagesOf(std::string_view category) const {
    std::vector<std::string> messages;
    for (const auto& entry : Entries()) {
      if (entry.Category == category) messages.push_back(entry.Message);
    }
    return messages;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

}  // namespace aislewing::test
