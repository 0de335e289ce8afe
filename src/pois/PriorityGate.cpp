#include "pois/PriorityGate.hpp"

#include <algorithm>

namespace aislewing::pois {

void PriorityGate::Queue::Push(const std::shared_ptr<Waiter>& waiter, bool holding, bool first) {
  auto& waiters = Waiters[waiter->Client];
  const bool fresh = waiters.empty();
  if (first) {
    waiters.push_front(waiter);
  } else {
    waiters.push_back(waiter);
  }
  ++Count;
  if (fresh && !holding) Turns.push_back(waiter->Client);
}

std::shared_ptr<PriorityGate::Waiter> PriorityGate::Queue::Pop() {
  if (Turns.empty()) return nullptr;
  const auto found = Waiters.find(Turns.front());
  Turns.pop_front();
  auto next = std::move(found->second.front());
  found->second.pop_front();
  --Count;
  // The client's further waiters take their next turn once this one passes the gate on.
  if (found->second.empty()) Waiters.erase(found);
  return next;
}

void PriorityGate::Queue::Remove(const std::shared_ptr<Waiter>& waiter) {
  const auto found = Waiters.find(waiter->Client);
  if (found == Waiters.end()) return;
  auto& waiters = found->second;
  const auto at = std::find(waiters.begin(), waiters.end(), waiter);
  if (at == waiters.end()) return;
  waiters.erase(at);
  --Count;
  if (!waiters.empty()) return;
  Waiters.erase(found);
  Turns.erase(std::remove(Turns.begin(), Turns.end(), waiter->Client), Turns.end());
}

void PriorityGate::Queue::Requeue(const std::string& client) {
  if (!Waiters.contains(client)) return;
  if (std::find(Turns.begin(), Turns.end(), client) == Turns.end()) Turns.push_back(client);
}

bool PriorityGate::Enter(bool priority, std::stop_token stop, std::string_view client) {
  std::unique_lock lock(mutex_);
  if (!holder_) {
    if (stop.stop_requested()) return false;
    HoldLocked(std::string(client), priority, true);
    return true;
  }
  auto waiter = std::make_shared<Waiter>(Waiter{std::string(client), priority});
  const bool holding = holder_->Priority == priority && holder_->Client == client;
  QueueOf(priority).Push(waiter, holding);
  return WaitLocked(lock, waiter, std::move(stop));
}

PriorityGate::Turn PriorityGate::GiveWay(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!holder_) return Turn::Kept;
  Queue& own = QueueOf(holder_->Priority);
  const bool priorityCame = !holder_->Priority && priority_.Count > 0;
  const bool clientCame = holder_->Repeat && !own.Turns.empty();
  if (!priorityCame && !clientCame) return Turn::Kept;
  // The holder waits again, first of its client, which takes its turn behind those that came.
  auto waiter = std::make_shared<Waiter>(Waiter{holder_->Client, holder_->Priority});
  holder_.reset();
  own.Push(waiter, false, true);
  own.Requeue(waiter->Client);
  PassOnLocked();
  return WaitLocked(lock, waiter, std::move(stop)) ? Turn::Returned : Turn::Cancelled;
}

bool PriorityGate::WaitLocked(std::unique_lock<std::mutex>& lock,
                              const std::shared_ptr<Waiter>& waiter, std::stop_token stop) {
  granted_.wait(lock, stop, [&] { return waiter->State == WaiterState::Granted; });
  if (waiter->State == WaiterState::Granted) {
    if (!stop.stop_requested()) return true;
    // Granted and cancelled at once: the gate came to a caller that no longer wants it, so it
    // goes on to the next one rather than being held by nobody.
    ReleaseLocked();
    return false;
  }
  // Still queued: it leaves its queue, and its client's turn with it when it was the last.
  waiter->State = WaiterState::Cancelled;
  QueueOf(waiter->Priority).Remove(waiter);
  return false;
}

void PriorityGate::Release() {
  std::lock_guard lock(mutex_);
  ReleaseLocked();
}

void PriorityGate::ReleaseLocked() {
  if (holder_) QueueOf(holder_->Priority).Requeue(holder_->Client);
  holder_.reset();
  PassOnLocked();
}

void PriorityGate::PassOnLocked() {
  Queue& queue = priority_.Count > 0 ? priority_ : normal_;
  auto next = queue.Pop();
  if (!next) return;
  next->State = WaiterState::Granted;
  HoldLocked(next->Client, next->Priority, queue.Turns.empty());
  granted_.notify_all();
}

void PriorityGate::HoldLocked(const std::string& client, bool priority, bool alone) {
  holder_ = Holder{client, priority, alone && client == lastClient_};
  lastClient_ = client;
}

bool PriorityGate::Busy() const {
  std::lock_guard lock(mutex_);
  return holder_.has_value();
}

std::size_t PriorityGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return priority_.Count + normal_.Count;
}

}  // namespace aislewing::pois
