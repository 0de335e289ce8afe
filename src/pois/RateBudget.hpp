#pragma once

#include <mutex>
#include <stop_token>

#include "common/Clock.hpp"

namespace aislewing::pois {

/// A spacing shared by several paced lanes: each request of any of them takes the next free slot,
/// one interval after the previous slot; a pause of the budget reaches every lane on it. All
/// times are on the monotonic clock, so a wall clock set back changes no wait.
///
/// Threading: every member may be called from any thread; mutex_ guards the slot and the pause;
/// no lock is held while waiting.
class RateBudget {
 public:
  RateBudget(Clock& clock, Clock::Duration interval) : clock_(clock), interval_(interval) {}
  RateBudget(const RateBudget&) = delete;
  RateBudget& operator=(const RateBudget&) = delete;

  /// Takes the next slot and waits until it comes; false when `stop` ended the wait (the slot
  /// stays taken).
  bool Take(std::stop_token stop);
  /// Monotonic time before which no lane on the budget sends.
  Clock::Duration PausedUntil() const;
  /// Raises the pause to `until`; a pause is never lowered.
  void PauseUntil(Clock::Duration until);

  Clock::Duration Interval() const { return interval_; }

 private:
  Clock& clock_;
  const Clock::Duration interval_;
  mutable std::mutex mutex_;
  Clock::Duration nextFree_ = Clock::Duration::min();
  Clock::Duration pausedUntil_ = Clock::Duration::min();
};

}  // namespace aislewing::pois
