#include "pois/PriorityGate.hpp"

#include <algorithm>

namespace aislewing::pois {

bool PriorityGate::Enter(bool priority, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!busy_) {
    if (stop.stop_requested()) return false;
    busy_ = true;
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  (priority ? priority_ : normal_).push_back(waiter);
  granted_.wait(lock, stop, [&] { return waiter->State == WaiterState::Granted; });
  if (waiter->State == WaiterState::Granted) {
    if (!stop.stop_requested()) return true;
    // Granted and cancelled at once: the gate came to a caller that no longer wants it, so it
    // goes on to the next one rather than being held by nobody.
    ReleaseLocked();
    return false;
  }
  // Still queued: Release skips it from now on.
  waiter->State = WaiterState::Cancelled;
  auto& queue = priority ? priority_ : normal_;
  queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
  return false;
}

void PriorityGate::Release() {
  std::lock_guard lock(mutex_);
  ReleaseLocked();
}

void PriorityGate::ReleaseLocked() {
  for (;;) {
    auto& queue = !priority_.empty() ? priority_ : normal_;
    if (queue.empty()) {
      busy_ = false;
      return;
    }
    auto next = std::move(queue.front());
    queue.pop_front();
    if (next->State == WaiterState::Waiting) {
      next->State = WaiterState::Granted;
      granted_.notify_all();
      return;
    }
  }
}

bool PriorityGate::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::size_t PriorityGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return priority_.size() + normal_.size();
}

}  // namespace aislewing::pois
