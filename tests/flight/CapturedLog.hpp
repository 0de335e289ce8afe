/*
 * Keeps the log entries a test produces: loggers from MakeLogger write to a private manager set to
 * Trace, whose sink stores the entries, and Entries and Messages read them back as copies.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Log.hpp"

namespace aislewing::flight::test {

/// A log manager of the test's own whose entries are kept for inspection.
class CapturedLog {
 public:
  CapturedLog() {
    manager_.SetMinimumLevel(LogLevel::Trace);
    manager_.AddSink(sink_);
  }

  Logger MakeLogger(std::string category = "Test") { return Logger(std::move(category), manager_); }

  std::vector<LogEntry> Entries() const {
    // The sink's mutex guards both writing and this copy, so a test can read while other threads
    // are still logging.
    std::lock_guard lock(sink_->Mutex);
    return sink_->Entries;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : Entries()) messages.push_back(entry.Message);
    return messages;
  }

 private:
  struct Sink final : LogSink {
    void Write(const LogEntry& entry) override {
      std::lock_guard lock(Mutex);
      Entries.push_back(entry);
    }
    mutable std::mutex Mutex;
    std::vector<LogEntry> Entries;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  LogManager manager_;
};

}  // namespace aislewing::flight::test
