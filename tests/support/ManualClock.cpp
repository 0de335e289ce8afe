#include "support/ManualClock.hpp"

#include <algorithm>

namespace aislewing::test {

ManualClock::ManualClock() : ManualClock(DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0)) {}

ManualClock::ManualClock(DateTimeOffset utcNow)
    : utcNow_(utcNow), monotonic_(std::chrono::hours(1)) {}

DateTimeOffset ManualClock::UtcNow() const {
  std::lock_guard lock(mutex_);
  return utcNow_;
}

Clock::Duration ManualClock::Monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

bool ManualClock::SleepUntil(Duration deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto entry = sleepers_.insert(sleepers_.end(), Sleeper{deadline, stop});
  changed_.notify_all();  // a test may be waiting for this sleeper
  changed_.wait(lock, stop, [&] { return monotonic_ >= deadline; });
  sleepers_.erase(entry);
  changed_.notify_all();
  return !stop.stop_requested();
}

void ManualClock::SetUtcNow(DateTimeOffset utcNow) {
  std::lock_guard lock(mutex_);
  utcNow_ = utcNow;
}

void ManualClock::Advance(Duration span) {
  {
    std::lock_guard lock(mutex_);
    monotonic_ += span;
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
            span)
            .count();
    utcNow_ = DateTimeOffset{utcNow_.Ticks + ticks, utcNow_.OffsetMinutes};
  }
  changed_.notify_all();
}

std::size_t ManualClock::PendingSleepersLocked() const {
  // A sleeper that is about to wake no longer counts, so that a test that advances time and
  // then waits for the loop to sleep again really waits for the loop's next sleep.
  return static_cast<std::size_t>(std::count_if(
      sleepers_.begin(), sleepers_.end(),
      [&](const Sleeper& s) { return s.Deadline > monotonic_ && !s.Stop.stop_requested(); }));
}

std::size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mutex_);
  return PendingSleepersLocked();
}

bool ManualClock::WaitForSleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return PendingSleepersLocked() >= count; });
}

}  // namespace aislewing::test
