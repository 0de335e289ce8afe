#pragma once

#include <chrono>
#include <stop_token>

#include "common/DateTimeOffset.hpp"

namespace aislewing {

/// Time as the bridge sees it: wall-clock UTC and a monotonic clock for intervals. Services take a
/// Clock so that tests drive time by hand (tests/support/ManualClock) and never sleep.
///
/// Threading: every member may be called from any thread.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  virtual DateTimeOffset UtcNow() const = 0;
  /// Monotonic time since an arbitrary start; only differences mean anything.
  virtual Duration Monotonic() const = 0;
  /// Blocks until Monotonic() >= deadline or stop is requested; true when the deadline was reached.
  virtual bool SleepUntil(Duration deadline, std::stop_token stop) = 0;
  bool SleepFor(Duration span, std::stop_token stop) {
    return SleepUntil(Monotonic() + span, std::move(stop));
  }
  double MonotonicSeconds() const {
    return std::chrono::duration<double>(Monotonic()).count();
  }
};

/// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  DateTimeOffset UtcNow() const override;
  Duration Monotonic() const override;
  bool SleepUntil(Duration deadline, std::stop_token stop) override;

  /// One shared instance for the whole process.
  static SystemClock& Instance();
};

}  // namespace aislewing
