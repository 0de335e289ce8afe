#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "common/Clock.hpp"

namespace aislewing::test {

/// A clock that moves only when the test says so. A background loop that sleeps on it blocks
/// until the test advances time past its deadline (or stops it), so a test steps the loop
/// deterministically: wait until the loop sleeps, advance, wait until it sleeps again.
///
/// Threading: every member may be called from any thread; one mutex guards the times and the
/// list of sleepers.
class ManualClock final : public Clock {
 public:
  /// Starts at 2024-06-01T12:00:00+00:00 and at one hour of monotonic time (so that code that
  /// wrongly treats a zero monotonic time as "never" shows up in tests).
  ManualClock();
  explicit ManualClock(DateTimeOffset utcNow);

  DateTimeOffset UtcNow() const override;
  Duration Monotonic() const override;
  /// Blocks until Advance passes the deadline (true) or stop is requested (false).
  bool SleepUntil(Duration deadline, std::stop_token stop) override;

  /// Sets the wall-clock time only; monotonic time never jumps.
  void SetUtcNow(DateTimeOffset utcNow);
  /// Moves wall-clock and monotonic time forward and wakes the sleepers whose deadline passed.
  void Advance(Duration span);

  /// Sleepers blocked on a deadline that has not yet been reached and not asked to stop.
  std::size_t Sleepers() const;
  /// Waits (in real time, at most `timeout` as a guard against a hung test) until at least
  /// `count` sleepers are blocked on a deadline still ahead; false when the guard ran out.
  bool WaitForSleepers(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::size_t PendingSleepersLocked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  DateTimeOffset utcNow_;
  Duration monotonic_;
  struct Sleeper {
    Duration Deadline;
    std::stop_token Stop;
  };
  std::list<Sleeper> sleepers_;  ///< one entry per blocked SleepUntil call
};

}  // namespace aislewing::test
