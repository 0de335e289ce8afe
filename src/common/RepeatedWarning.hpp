#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/Clock.hpp"
#include "common/Log.hpp"

namespace aislewing {

/// A warning that can repeat for as long as a fault lasts (a failing accept, a flood of reports,
/// a table at its bound): the first is written at once, the next ones at most once per interval,
/// each saying how many were left out since the last one written. Keeps a fault visible without
/// letting it fill the log.
///
/// Threading: Warn may be called from any thread; the count is guarded by a mutex.
class RepeatedWarning {
 public:
  explicit RepeatedWarning(Logger log, const Clock& clock = SystemClock::Instance(),
                           Clock::Duration interval = std::chrono::minutes(1))
      : log_(std::move(log)), clock_(&clock), interval_(interval) {}

  template <typename... Args>
  void Warn(std::string_view messageTemplate, const Args&... args) {
    const auto leftOut = Admit();
    if (!leftOut) return;
    if (*leftOut == 0) return log_.Warn(messageTemplate, args...);
    log_.Warn(std::string(messageTemplate) + " ({LeftOut} more since the last such entry)", args...,
              *leftOut);
  }

 private:
  /// None when this one is left out; else how many were left out before it.
  std::optional<std::uint64_t> Admit();

  Logger log_;
  const Clock* clock_;
  Clock::Duration interval_;
  std::mutex mutex_;
  std::optional<Clock::Duration> lastWritten_;  ///< guarded by mutex_
  std::uint64_t leftOut_ = 0;                   ///< guarded by mutex_
};

}  // namespace aislewing
