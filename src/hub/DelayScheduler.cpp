/*
 * Callers queue actions by due time, and one worker thread sleeps until the earliest is due, then
 * runs them one after another.
 */
#include "hub/DelayScheduler.hpp"

namespace aislewing::hub {

// The worker is the last member, so the mutex, condition and map exist before Run starts.
ThreadDelayScheduler::ThreadDelayScheduler()
    : worker_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

ThreadDelayScheduler::~ThreadDelayScheduler() {
  worker_.request_stop();
  wake_.notify_all();
}

void ThreadDelayScheduler::After(std::chrono::milliseconds delay, std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
  }
  wake_.notify_all();
}

void ThreadDelayScheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      wake_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      // Ends early only for a stop or an earlier action: a new 100 ms delay cuts short a 500 ms
      // wait.
      wake_.wait_until(lock, stop, next,
                       [this, next] { return !due_.empty() && due_.begin()->first < next; });
      continue;
    }
    auto action = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    // Unlocked so that the action can call After without deadlocking.
    lock.unlock();
    action();
    lock.lock();
  }
}

}  // namespace aislewing::hub
