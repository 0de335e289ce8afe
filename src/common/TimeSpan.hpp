#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ratio>

namespace aislewing {

/// A span of time in whole 100 ns ticks, the unit of DateTimeOffset. Durations that the bridge
/// shows in seconds travel as a TimeSpan from where they are measured to where they are written,
/// so every such number is whole ticks / 10^7 and never carries digits finer than a tick.
using TimeSpan = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

/// A measured span (a clock difference, a stopwatch reading) cut to whole ticks toward zero.
template <class Rep, class Period>
constexpr TimeSpan ToTimeSpan(std::chrono::duration<Rep, Period> span) {
  return std::chrono::duration_cast<TimeSpan>(span);
}

/// `ms` milliseconds cut to whole ticks toward zero; saturates at the type's limits, NaN gives 0.
inline TimeSpan TimeSpanFromMilliseconds(double ms) {
  const double ticks = std::trunc(ms * 10'000.0);
  if (std::isnan(ticks)) return TimeSpan::zero();
  // 2^63 as a double: the first value past the largest tick count.
  constexpr double limit = 9'223'372'036'854'775'808.0;
  if (ticks >= limit) return TimeSpan::max();
  if (ticks < -limit) return TimeSpan::min();
  return TimeSpan(static_cast<std::int64_t>(ticks));
}

/// The span in seconds: ticks / 10^7.
constexpr double TotalSeconds(TimeSpan span) {
  return static_cast<double>(span.count()) / 10'000'000.0;
}

/// The span in milliseconds: ticks / 10^4.
constexpr double TotalMilliseconds(TimeSpan span) {
  return static_cast<double>(span.count()) / 10'000.0;
}

}  // namespace aislewing
