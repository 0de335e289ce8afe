#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

namespace aislewing::pois {

/// A gate with one holder and two first-in-first-out queues: every waiter of the priority queue
/// is let in before any of the normal queue. A released gate passes straight to the next waiter
/// under the lock, so no other caller can slip in between; a waiter whose stop token fires
/// leaves its queue and never holds the gate.
///
/// Threading: every member may be called from any thread; mutex_ guards the busy flag, the
/// queues and each waiter's state. Every Enter that returned true is followed by one Release.
class PriorityGate {
 public:
  PriorityGate() = default;
  PriorityGate(const PriorityGate&) = delete;
  PriorityGate& operator=(const PriorityGate&) = delete;

  /// Blocks until the caller holds the gate (true) or `stop` fires first (false; the gate is not
  /// held by the caller).
  bool Enter(bool priority, std::stop_token stop);
  /// Passes the gate to the next waiter still waiting, or frees it.
  void Release();

  /// True while someone holds the gate.
  bool Busy() const;
  /// Callers waiting in either queue.
  std::size_t Waiting() const;

 private:
  enum class WaiterState { Waiting, Granted, Cancelled };
  struct Waiter {
    WaiterState State = WaiterState::Waiting;
  };

  void ReleaseLocked();

  mutable std::mutex mutex_;
  std::condition_variable_any granted_;
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> priority_;
  std::deque<std::shared_ptr<Waiter>> normal_;
};

}  // namespace aislewing::pois
