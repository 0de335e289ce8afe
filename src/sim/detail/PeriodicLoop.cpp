/*
 * Runs a callback on its own thread at a steady period until stopped. Deadlines advance by whole
 * periods, while the callback gets the measured time between wake-ups.
 */
#include "sim/detail/PeriodicLoop.hpp"

#include <exception>

namespace aislewing::sim::detail {

PeriodicLoop::PeriodicLoop(Clock& clock, Clock::Duration period, Logger logger, std::string what)
    : clock_(clock), period_(period), logger_(std::move(logger)), what_(std::move(what)) {}

PeriodicLoop::~PeriodicLoop() {
  Stop();
}

void PeriodicLoop::Start(Tick tick) {
  std::lock_guard lock(mutex_);
  if (started_.exchange(true)) return;
  thread_ = std::jthread(
      [this, tick = std::move(tick)](std::stop_token stop) { Run(std::move(stop), tick); });
}

void PeriodicLoop::Stop() {
  // The thread is taken out under the lock but joined outside it, and a second call finds nothing
  // to join.
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void PeriodicLoop::Run(std::stop_token stop, const Tick& tick) {
  Clock::Duration last = clock_.Monotonic();
  Clock::Duration next = last + period_;
  while (clock_.SleepUntil(next, stop)) {
    const Clock::Duration now = clock_.Monotonic();
    next += period_;
    // Missed deadlines are skipped: with a 50 ms period, a wake-up at 230 for deadline 100 sets
    // the next one to 280, not 150.
    if (next <= now) next = now + period_;
    try {
      tick(now - last);
    } catch (const std::exception& error) {
      logger_.Warn(error, "{Loop} tick failed; carrying on", what_);
    } catch (...) {
      logger_.Warn("{Loop} tick failed with an unknown error; carrying on", what_);
    }
    last = now;
  }
}

}  // namespace aislewing::sim::detail
