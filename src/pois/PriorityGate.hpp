#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::pois {

class SharedTurns;

/// A gate with one holder and two queues: every waiter of the priority queue is let in before any
/// of the normal queue. Within a queue the waiters take turns by the client they wait for (an
/// opaque key; the empty key is the bridge's own work, one client like the others), first come
/// first served within one client: a client whose holder passes the gate on goes behind every
/// client waiting by then, so a client that starts waiting while another's many requests queue is
/// let in after at most the one holding the gate.
///
/// A waiter whose request also serves other askers (SharedTurns) waits in their turns as well as
/// its own (a priority asker's in the priority queue, under that asker's client) and is let in at
/// whichever comes first, once: then it leaves the others. An asker that joins while it waits
/// adds its turn at once, and one that leaves takes it away at once (never the waiter's own). So
/// a client that joins a request queued behind another's many requests waits for at most the one
/// holding the gate, as for a request of its own, and once it has left, the request waits as if
/// it had never come.
///
/// A released gate passes straight to the next waiter under the lock, so no other caller can slip
/// in between; a waiter whose stop token fires leaves every queue it stands in and never holds the
/// gate. The holder calls GiveWay when its request may go (its lane's spacing may have kept it a
/// while), so that the turns are settled then: a priority waiter that came meanwhile goes before a
/// normal holder, and another client that came meanwhile goes before a holder that followed one of
/// its own client with nobody else waiting.
///
/// Threading: every member may be called from any thread; mutex_ guards the holder, the queues
/// and each waiter's state and places. A waiter's shared turns are locked before mutex_, never
/// while it is held (see SharedTurns). Every Enter that returned true is followed by one
/// Release, unless a GiveWay in between answered Cancelled.
class PriorityGate {
 public:
  /// What GiveWay did.
  enum class Turn {
    /// Nobody had to go first: the caller holds the gate as before.
    Kept,
    /// The caller let others go first and holds the gate again.
    Returned,
    /// The caller let others go first and its stop token fired before its turn came back: it
    /// does not hold the gate.
    Cancelled,
  };

  /// Where a waiter stands: a queue, and a client's turns in it.
  struct Place {
    bool Priority = false;
    std::string Client;
    friend bool operator==(const Place&, const Place&) = default;
  };

  PriorityGate() = default;
  PriorityGate(const PriorityGate&) = delete;
  PriorityGate& operator=(const PriorityGate&) = delete;

  /// Blocks until the caller holds the gate (true) or `stop` fires first (false; the gate is not
  /// held by the caller). `client` names whose turn the caller waits in; `shared`, when given,
  /// the other askers whose turns it waits in too.
  bool Enter(bool priority, std::stop_token stop, std::string_view client = {},
             std::shared_ptr<SharedTurns> shared = nullptr);
  /// Called by the holder when its request may go: when it is a normal holder and a priority
  /// waiter has come, or when it got the gate right after a holder of its own client with nobody
  /// else waiting and another client now waits in its queue, the gate passes to that waiter and
  /// the caller waits (first of each of its clients; the one whose turn it had comes after the
  /// others') to hold it again.
  Turn GiveWay(std::stop_token stop);
  /// Passes the gate to the next waiter still waiting, or frees it.
  void Release();

  /// True while someone holds the gate.
  bool Busy() const;
  /// Callers waiting in either queue, each once however many turns it waits in.
  std::size_t Waiting() const;

 private:
  friend class SharedTurns;
  enum class WaiterState { Waiting, Granted, Cancelled };
  struct Waiter {
    Place Own;
    /// The other askers whose turns it takes; none for a request of one asker.
    std::shared_ptr<SharedTurns> Shared;
    /// Where it stands while it waits, its own place first.
    std::vector<Place> Places;
    WaiterState State = WaiterState::Waiting;
  };
  /// One queue: each client's waiters in their order, and the clients with waiters in the order
  /// of their turns. The holder's client is not among the turns while it holds the gate: it
  /// takes its place behind the others when the gate passes on.
  struct Queue {
    std::map<std::string, std::deque<std::shared_ptr<Waiter>>, std::less<>> Waiters;
    std::deque<std::string> Turns;
    /// Places taken: a waiter standing in several clients' turns counts in each.
    std::size_t Count = 0;

    /// Queues `waiter` last of `client` (first with `first`); a client new to the queue takes
    /// its turn last unless it is `holding` (the holder's client, which turns come back to later).
    void Push(const std::string& client, const std::shared_ptr<Waiter>& waiter, bool holding,
              bool first);
    /// The first waiter of the client whose turn it is, and that client; none when the queue is
    /// empty.
    std::shared_ptr<Waiter> Pop(std::string& client);
    /// Takes `waiter` out of `client`'s waiters, if it stands there.
    void Remove(const std::string& client, const std::shared_ptr<Waiter>& waiter);
    /// Puts `client` last in the turns when it has waiters.
    void Requeue(const std::string& client);
  };
  struct Holder {
    std::shared_ptr<Waiter> Who;
    /// The place it was let in from: whose turn it took.
    Place At;
    /// Got the gate right after a holder of the same client, with no other client waiting in
    /// its queue: a client that comes before its request goes takes the turn first.
    bool Repeat = false;
  };

  Queue& QueueOf(bool priority) { return priority ? priority_ : normal_; }
  /// Locks the waiter's shared turns, when it has some: before mutex_, as SharedTurns asks.
  static std::unique_lock<std::mutex> LockShared(const Waiter& waiter);
  /// Tells the waiter's shared turns that it waits here no more; called without mutex_.
  static void Unlist(const std::shared_ptr<Waiter>& waiter);
  /// Adds `place` to a still waiting `waiter`; called by its shared turns, under their lock.
  void Join(const std::shared_ptr<Waiter>& waiter, const Place& place);
  /// Takes a still waiting `waiter` out of `place`, unless that is its own; called by its shared
  /// turns, under their lock.
  void Leave(const std::shared_ptr<Waiter>& waiter, const Place& place);
  /// True when the holder has to let others go first (see GiveWay).
  bool MustGiveWayLocked() const;
  /// Queues `waiter` in its own place and each of its shared turns' (first of each client with
  /// `first`) and lists it with them; the caller holds their lock.
  void QueueLocked(const std::shared_ptr<Waiter>& waiter, bool first);
  /// Queues `waiter` in `place` too, unless it stands there already.
  void StandLocked(const std::shared_ptr<Waiter>& waiter, const Place& place, bool first);
  /// Takes `waiter` out of every place it stands in.
  void LeaveLocked(const std::shared_ptr<Waiter>& waiter);
  /// Makes `waiter` the holder, let in from `at`; `alone` when no other client waits in its
  /// queue.
  void HoldLocked(std::shared_ptr<Waiter> waiter, Place at, bool alone);
  /// Waits until `waiter` is granted (true) or `stop` fires (false; it has left its queues).
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Waiter>& waiter,
                  std::stop_token stop);
  /// Puts the holder's client back among the turns, then passes the gate on or frees it.
  void ReleaseLocked();
  /// Grants the gate to the next waiter, or frees it.
  void PassOnLocked();

  mutable std::mutex mutex_;
  std::condition_variable_any granted_;
  std::optional<Holder> holder_;  ///< set while the gate is busy
  std::string lastClient_;        ///< the client of the latest holder
  std::size_t waiters_ = 0;       ///< callers queued, each once
  Queue priority_;
  Queue normal_;
};

}  // namespace aislewing::pois
