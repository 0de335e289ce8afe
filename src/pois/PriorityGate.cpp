#include "pois/PriorityGate.hpp"

#include <algorithm>
#include <utility>

#include "pois/SharedTurns.hpp"

namespace aislewing::pois {
namespace {

/// Runs its work when it goes out of scope.
template <typename Work>
struct AtExit {
  Work Run;
  ~AtExit() { Run(); }
};
// Spelled out for compilers that deduce no aggregate's arguments.
template <typename Work>
AtExit(Work) -> AtExit<Work>;

}  // namespace

void PriorityGate::Queue::Push(const std::string& client, const std::shared_ptr<Waiter>& waiter,
                               bool holding, bool first) {
  auto& waiters = Waiters[client];
  const bool fresh = waiters.empty();
  if (first) {
    waiters.push_front(waiter);
  } else {
    waiters.push_back(waiter);
  }
  ++Count;
  if (fresh && !holding) Turns.push_back(client);
}

std::shared_ptr<PriorityGate::Waiter> PriorityGate::Queue::Pop(std::string& client) {
  if (Turns.empty()) return nullptr;
  const auto found = Waiters.find(Turns.front());
  client = std::move(Turns.front());
  Turns.pop_front();
  auto next = std::move(found->second.front());
  found->second.pop_front();
  --Count;
  // The client's further waiters take their next turn once this one passes the gate on.
  if (found->second.empty()) Waiters.erase(found);
  return next;
}

void PriorityGate::Queue::Remove(const std::string& client, const std::shared_ptr<Waiter>& waiter) {
  const auto found = Waiters.find(client);
  if (found == Waiters.end()) return;
  auto& waiters = found->second;
  const auto at = std::find(waiters.begin(), waiters.end(), waiter);
  if (at == waiters.end()) return;
  waiters.erase(at);
  --Count;
  if (!waiters.empty()) return;
  Waiters.erase(found);
  Turns.erase(std::remove(Turns.begin(), Turns.end(), client), Turns.end());
}

void PriorityGate::Queue::Requeue(const std::string& client) {
  if (!Waiters.contains(client)) return;
  if (std::find(Turns.begin(), Turns.end(), client) == Turns.end()) Turns.push_back(client);
}

bool PriorityGate::Enter(bool priority, std::stop_token stop, std::string_view client,
                         std::shared_ptr<SharedTurns> shared) {
  auto waiter = std::make_shared<Waiter>();
  waiter->Own = Place{priority, std::string(client)};
  waiter->Shared = std::move(shared);
  // Declared first, so that it runs once both locks are let go of.
  const AtExit unlist{[&] { Unlist(waiter); }};
  auto sharedLock = LockShared(*waiter);
  std::unique_lock lock(mutex_);
  if (!holder_) {
    if (stop.stop_requested()) return false;
    HoldLocked(waiter, waiter->Own, true);
    return true;
  }
  QueueLocked(waiter, false);
  // Askers may join while it waits.
  if (sharedLock.owns_lock()) sharedLock.unlock();
  return WaitLocked(lock, waiter, std::move(stop));
}

PriorityGate::Turn PriorityGate::GiveWay(std::stop_token stop) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!holder_ || !MustGiveWayLocked()) return Turn::Kept;
    waiter = holder_->Who;
  }
  // The shared turns' lock goes first, so the gate's is taken again. Only the holder changes the
  // holder, so it is still the caller; whether it must give way is asked again.
  const AtExit unlist{[&] { Unlist(waiter); }};
  auto sharedLock = LockShared(*waiter);
  std::unique_lock lock(mutex_);
  if (!holder_ || !MustGiveWayLocked()) return Turn::Kept;
  // The holder waits again, first of each of its clients; the one whose turn it had takes its
  // turn behind those that came.
  const Place at = std::move(holder_->At);
  holder_.reset();
  QueueLocked(waiter, true);
  QueueOf(at.Priority).Requeue(at.Client);
  if (sharedLock.owns_lock()) sharedLock.unlock();
  PassOnLocked();
  return WaitLocked(lock, waiter, std::move(stop)) ? Turn::Returned : Turn::Cancelled;
}

bool PriorityGate::MustGiveWayLocked() const {
  const bool priorityCame = !holder_->At.Priority && priority_.Count > 0;
  const bool clientCame =
      holder_->Repeat && !(holder_->At.Priority ? priority_ : normal_).Turns.empty();
  return priorityCame || clientCame;
}

std::unique_lock<std::mutex> PriorityGate::LockShared(const Waiter& waiter) {
  if (!waiter.Shared) return {};
  return std::unique_lock(waiter.Shared->mutex_);
}

void PriorityGate::Unlist(const std::shared_ptr<Waiter>& waiter) {
  if (waiter->Shared) waiter->Shared->Unlist(waiter);
}

void PriorityGate::Join(const std::shared_ptr<Waiter>& waiter, const Place& place) {
  std::lock_guard lock(mutex_);
  if (waiter->State == WaiterState::Waiting) StandLocked(waiter, place, false);
}

void PriorityGate::Leave(const std::shared_ptr<Waiter>& waiter, const Place& place) {
  std::lock_guard lock(mutex_);
  if (waiter->State != WaiterState::Waiting || place == waiter->Own) return;
  auto& places = waiter->Places;
  const auto at = std::find(places.begin(), places.end(), place);
  if (at == places.end()) return;
  places.erase(at);
  // A client whose turn only this waiter held loses it, as when a waiter of its own gives up.
  QueueOf(place.Priority).Remove(place.Client, waiter);
}

void PriorityGate::QueueLocked(const std::shared_ptr<Waiter>& waiter, bool first) {
  waiter->State = WaiterState::Waiting;
  ++waiters_;
  StandLocked(waiter, waiter->Own, first);
  if (!waiter->Shared) return;
  for (const auto& asker : waiter->Shared->askers_) StandLocked(waiter, asker.At, first);
  waiter->Shared->listed_.push_back({this, waiter});
}

void PriorityGate::StandLocked(const std::shared_ptr<Waiter>& waiter, const Place& place,
                               bool first) {
  auto& places = waiter->Places;
  if (std::find(places.begin(), places.end(), place) != places.end()) return;
  places.push_back(place);
  const bool holding = holder_ && holder_->At == place;
  QueueOf(place.Priority).Push(place.Client, waiter, holding, first);
}

void PriorityGate::LeaveLocked(const std::shared_ptr<Waiter>& waiter) {
  // A client whose last waiter it was loses its turn with it.
  for (const Place& place : waiter->Places) QueueOf(place.Priority).Remove(place.Client, waiter);
  waiter->Places.clear();
  --waiters_;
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
  waiter->State = WaiterState::Cancelled;
  LeaveLocked(waiter);
  return false;
}

void PriorityGate::Release() {
  std::lock_guard lock(mutex_);
  ReleaseLocked();
}

void PriorityGate::ReleaseLocked() {
  if (holder_) QueueOf(holder_->At.Priority).Requeue(holder_->At.Client);
  holder_.reset();
  PassOnLocked();
}

void PriorityGate::PassOnLocked() {
  const bool priority = priority_.Count > 0;
  Queue& queue = QueueOf(priority);
  Place at{priority, {}};
  auto next = queue.Pop(at.Client);
  if (!next) return;
  // Let in at this turn, it leaves the others it waited in.
  LeaveLocked(next);
  HoldLocked(std::move(next), std::move(at), queue.Turns.empty());
  granted_.notify_all();
}

void PriorityGate::HoldLocked(std::shared_ptr<Waiter> waiter, Place at, bool alone) {
  waiter->State = WaiterState::Granted;
  const bool repeat = alone && at.Client == lastClient_;
  lastClient_ = at.Client;
  holder_ = Holder{std::move(waiter), std::move(at), repeat};
}

bool PriorityGate::Busy() const {
  std::lock_guard lock(mutex_);
  return holder_.has_value();
}

std::size_t PriorityGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

}  // namespace aislewing::pois
