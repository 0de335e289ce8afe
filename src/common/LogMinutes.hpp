#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/Clock.hpp"

namespace aislewing {

/// The minutes a log budget counts in (ClientLogBudget, FailureLogBudget): counted from the
/// budget's making, the same for every address or route, at most one open at a time. Its owner
/// opens one with the first line in it and closes it, writing its summaries, with the first line
/// after it, or with a tick that finds it over; the moment the open minute ends is kept apart so
/// that a tick before then takes no lock.
///
/// Threading: Ticking may be called from any thread; the rest under the owner's lock.
class LogMinutes {
 public:
  /// The length of a minute; the summaries say "in the last minute".
  static constexpr std::chrono::minutes Length{1};

  /// The clock must outlive the minutes.
  explicit LogMinutes(const Clock& clock) : clock_(clock), origin_(clock.Monotonic()) {}

  /// Whether the open minute may be over, for a tick to look under the lock. Costs an atomic
  /// load.
  bool Ticking() const {
    return clock_.Monotonic().count() >= closesAt_.load(std::memory_order_relaxed);
  }
  /// A minute is open.
  bool Open() const { return open_; }
  /// A minute is open, and now is past it: it is to be closed.
  bool Over() const { return open_ && Now() != minute_; }
  /// Opens the minute now falls in, unless one is open. Read under the lock, so that no line
  /// counts in a minute closed before it.
  void Begin() {
    if (open_) return;
    open_ = true;
    minute_ = Now();
    closesAt_.store((origin_ + (minute_ + 1) * Length).count(), std::memory_order_relaxed);
  }
  /// The open minute is closed: none is open.
  void End() {
    open_ = false;
    closesAt_.store(Clock::Duration::max().count(), std::memory_order_relaxed);
  }

 private:
  std::int64_t Now() const { return (clock_.Monotonic() - origin_) / Length; }

  const Clock& clock_;
  const Clock::Duration origin_;
  bool open_ = false;
  /// The open minute.
  std::int64_t minute_ = 0;
  /// When the open minute ends; max while none is open.
  std::atomic<Clock::Duration::rep> closesAt_{Clock::Duration::max().count()};
};

}  // namespace aislewing
