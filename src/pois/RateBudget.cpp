/*
 * Hands out send times one interval apart: a caller reserves its slot under the lock and sleeps
 * outside it. The pause is kept apart, and Take does not look at it.
 */
#include "pois/RateBudget.hpp"

#include <algorithm>

namespace aislewing::pois {

bool RateBudget::Take(std::stop_token stop) {
  Clock::Duration now{};
  Clock::Duration slot{};
  {
    std::lock_guard lock(mutex_);
    now = clock_.Monotonic();
    // After an idle spell the slot is now, so unused slots never add up to a burst.
    slot = std::max(nextFree_, now);
    nextFree_ = slot + interval_;
  }
  if (slot <= now) return !stop.stop_requested();
  return clock_.SleepUntil(slot, std::move(stop));
}

Clock::Duration RateBudget::PausedUntil() const {
  std::lock_guard lock(mutex_);
  return pausedUntil_;
}

void RateBudget::PauseUntil(Clock::Duration until) {
  std::lock_guard lock(mutex_);
  pausedUntil_ = std::max(pausedUntil_, until);
}

}  // namespace aislewing::pois
