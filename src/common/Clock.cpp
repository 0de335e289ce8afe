#include "common/Clock.hpp"

#include <condition_variable>
#include <mutex>

namespace aislewing {

DateTimeOffset SystemClock::UtcNow() const {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, DateTimeOffset::TicksPerSecond>>;
  const auto sinceEpoch =
      std::chrono::floor<Ticks>(std::chrono::system_clock::now().time_since_epoch());
  return {DateTimeOffset::UnixEpochTicks + sinceEpoch.count(), 0};
}

Clock::Duration SystemClock::Monotonic() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

bool SystemClock::SleepUntil(Duration deadline, std::stop_token stop) {
  // Monotonic() counts from the steady clock's epoch, so the deadline maps back onto it.
  const std::chrono::steady_clock::time_point until(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
  // A private wait object: only the stop request (or the deadline) ever ends the wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    wake.wait_until(lock, stop, until, [] { return false; });
  }
  return !stop.stop_requested();
}

SystemClock& SystemClock::Instance() {
  static SystemClock instance;
  return instance;
}

}  // namespace aislewing
