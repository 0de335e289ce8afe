/*
 * Blocks callers while a hold lasts and lets them go together when it ends. Hold puts an
 * uncompleted Period in place and arms the timer; OpenIf swaps in a completed one, and completes
 * the old one only after logging. IsOpen therefore turns true slightly before the waiters are
 * released. Open and the timer thread both end in OpenIf, the timer with the number of the hold it
 * slept for.
 */
#include "pois/RouteGate.hpp"

#include <exception>

#include "common/NumberFormat.hpp"

namespace aislewing::pois {

RouteGate::RouteGate(Clock& clock, Logger logger)
    : clock_(clock),
      log_(std::move(logger)),
      period_(std::make_shared<Period>(Period{true})),
      timer_([this](std::stop_token stop) { TimerLoop(std::move(stop)); }) {}

RouteGate::~RouteGate() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

void RouteGate::Hold(std::string what) {
  {
    std::lock_guard lock(mutex_);
    // Only an open gate gets a new Period; replacing one still held would leave its waiters on a
    // flag that nobody sets.
    if (period_->Completed) period_ = std::make_shared<Period>();
    what_ = std::move(what);
    heldSince_ = clock_.Monotonic();
    ++hold_;
    timerArmed_ = true;
  }
  wake_.Notify();
}

void RouteGate::Open(std::string why) {
  OpenIf(std::nullopt, std::move(why));
}

void RouteGate::OpenIf(std::optional<std::uint64_t> hold, std::string why) {
  std::shared_ptr<Period> taken;
  std::string what;
  double seconds = 0;
  {
    std::lock_guard lock(mutex_);
    if (period_->Completed) return;
    if (hold && *hold != hold_) return;  // a timer of an earlier hold
    timerArmed_ = false;
    taken = std::exchange(period_, std::make_shared<Period>(Period{true}));
    what = std::move(what_);
    seconds = std::chrono::duration<double>(clock_.Monotonic() - heldSince_).count();
  }
  wake_.Notify();
  log_.Info(
      "Route POIs: background photos and descriptions start after {Seconds:F0} s ({Why}; held "
      "for {What})",
      seconds, why, what);
  {
    // The flag is set under the lock so that a waiter between its check and its sleep cannot
    // miss the wake-up; the gate itself was already open before.
    std::lock_guard lock(mutex_);
    taken->Completed = true;
  }
  completed_.notify_all();
  Opened.Raise();
}

bool RouteGate::IsOpen() const {
  std::lock_guard lock(mutex_);
  return period_->Completed;
}

bool RouteGate::Wait(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // The waiter keeps its own Period, so a Hold right after the opening cannot catch it again.
  const std::shared_ptr<Period> period = period_;
  ++waiters_;
  const bool opened = completed_.wait(lock, stop, [&] { return period->Completed; });
  --waiters_;
  return opened;
}

std::size_t RouteGate::Waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

void RouteGate::TimerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      std::optional<Clock::Duration> deadline;
      std::uint64_t hold = 0;
      {
        std::lock_guard lock(mutex_);
        if (timerArmed_) {
          deadline = heldSince_ + ReleaseDelay;
          hold = hold_;
        }
      }
      const WakeReason reason =
          wake_.WaitUntil(clock_, deadline.value_or(Clock::Duration::max()), stop);
      // After any other wake-up the loop starts over and reads the deadline again, which is how a
      // newer hold restarts the count.
      if (reason != WakeReason::Deadline || !deadline) continue;
      const double minutes = std::chrono::duration<double, std::ratio<60>>(ReleaseDelay).count();
      std::string what;
      {
        // The text may already belong to a newer hold or be moved out; OpenIf then returns without
        // using it.
        std::lock_guard lock(mutex_);
        what = what_;
      }
      OpenIf(hold, "waited " + FormatNumber(minutes, "F0") + " min for " + what);
    } catch (const std::exception& error) {
      log_.Error(error, "Route POIs: the release timer failed; it carries on");
    } catch (...) {
      log_.Error("Route POIs: the release timer failed; it carries on");
    }
  }
}

}  // namespace aislewing::pois
