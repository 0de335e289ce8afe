#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/Clock.hpp"
#include "common/Log.hpp"

namespace aislewing::sim::detail {

/// The run loop of a playback source: a thread that ticks every period on the injected clock and
/// hands each tick the time that really passed since the previous one. A late tick is not made up
/// for by extra ticks; it simply reports the longer span. A tick that throws is logged and the
/// loop carries on.
///
/// Threading: Start and Stop may be called from any thread (not from the tick itself); the tick
/// runs on the loop's own thread.
class PeriodicLoop {
 public:
  using Tick = std::function<void(Clock::Duration sinceLastTick)>;

  PeriodicLoop(Clock& clock, Clock::Duration period, Logger logger, std::string what);
  ~PeriodicLoop();
  PeriodicLoop(const PeriodicLoop&) = delete;
  PeriodicLoop& operator=(const PeriodicLoop&) = delete;

  /// Starts the thread once; later calls (also after Stop) do nothing.
  void Start(Tick tick);
  /// True once Start has created the loop.
  bool Started() const { return started_.load(); }
  /// Ends the loop and waits for its thread.
  void Stop();

 private:
  void Run(std::stop_token stop, const Tick& tick);

  Clock& clock_;
  const Clock::Duration period_;
  const Logger logger_;
  const std::string what_;
  std::atomic<bool> started_{false};
  std::mutex mutex_;  ///< guards thread_
  std::jthread thread_;
};

}  // namespace aislewing::sim::detail
