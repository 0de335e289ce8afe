#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "host/detail/MeasuredTree.hpp"

namespace aislewing::host::detail {

/// What request bodies may hold in memory at once, shared by the clients' addresses. A body's room
/// grows with what it holds: before each read it asks for what that read may bring (and what its
/// text grows to), so a declared length or a route's limit reserves nothing that its client has
/// not sent. docs/sharing.md ("Request bodies") says why the rule is as it is:
/// - An address's equal share is the budget divided by the addresses holding room or waiting for
///   it, the asking one included. Asks that keep their address within its share are given room
///   first, then the others; in each, the address holding least first, then in the order they
///   asked. An ask that does not fit holds back every ask after it in that order.
/// - The last eighth of the budget (Reserve) is for addresses that would hold no more than an
///   equal share if one more address came.
/// - Room held without progress is given back: when no holder holding room can move (every one
///   waits to grow), the address holding most gives up its newest body that waits holding room;
///   when an ask within its address's share does not fit, an address past its share does, the one
///   holding most first. A body given up is told so (its wait ends unserved) and its room goes at
///   once. Holders that do not wait are reading or being handled: the server gives their room back
///   when the request is done, or cuts a body whose client is too slow.
///
/// Threading: every member is guarded by mutex_. Grow, Release and a holder's destructor may be
/// called from any thread (each holder from one thread at a time); Waiting and Held from any
/// thread. A holder's `ready` runs with no lock held, on the thread whose call ended its wait.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacityBytes) : capacity_(capacityBytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t Capacity() const { return capacity_; }
  /// What an address holding much leaves free (see above).
  std::size_t Reserve() const { return capacity_ / 8; }
  /// The largest body it can hold: one that leaves the reserve.
  std::size_t MaxBody() const { return capacity_ - Reserve(); }
  /// The room held in all.
  std::size_t Used() const;
  /// Destroys the callbacks of every wait, uncalled: a callback holds the connection that waits,
  /// and the server, stopping, lets its connections go while what they report to as they go is
  /// still there. The waits themselves end as their holders let them go.
  void DropWaitCallbacks();

  class Holder;
  /// Ends a wait: true when the room asked for is taken, false when the body was given up (it
  /// holds no room any more).
  using Ready = std::function<void(bool taken)>;
  /// What came of an ask for more room.
  enum class Grant : std::uint8_t {
    Taken,    ///< at once
    Waits,    ///< `ready` tells how the wait ends
    GivenUp,  ///< nothing can move and this body was the one to give up: it holds no room
  };

 private:
  struct Address;
  struct Wait;
  /// An address's waits by Order, each subtree knowing its least Bytes.
  struct WaitOrder {
    bool operator()(const Wait* a, const Wait* b) const;
  };
  struct WaitBytes {
    std::size_t operator()(const Wait* wait) const;
  };
  using WaitTree = MeasuredTree<Wait*, WaitOrder, WaitBytes>;
  /// A holder's ask for more room that did not fit when made.
  struct Wait {
    Holder* Asker = nullptr;
    std::size_t Bytes = 0;
    std::uint64_t Order = 0;  ///< when it asked: earlier first among equals
    Ready Done;
    bool Taken = false;                  ///< how the wait ended, once it has
    WaitTree::Entry* InWaits = nullptr;  ///< its entry in its address's Waits while it waits
    /// Its place in its address's Holding while it waits, when its holder holds room.
    std::optional<std::list<Wait*>::iterator> InHolding;
  };
  /// Where an address that waits stands in the order of service: by what it holds, then by its
  /// earliest wait (unique, as every wait's Order is). Its measure is what its smallest wait
  /// would make it hold.
  struct Queued {
    std::size_t Held = 0;
    std::uint64_t FirstOrder = 0;
    std::size_t Need = 0;  ///< Held plus its smallest wait's Bytes
    Address* Of = nullptr;
  };
  struct QueuedOrder {
    bool operator()(const Queued& a, const Queued& b) const {
      return std::tie(a.Held, a.FirstOrder) < std::tie(b.Held, b.FirstOrder);
    }
  };
  struct QueuedNeed {
    std::size_t operator()(const Queued& queued) const { return queued.Need; }
  };
  using QueueTree = MeasuredTree<Queued, QueuedOrder, QueuedNeed>;
  /// Where an address with a body to give up stands: by what it holds, then by its newest wait
  /// whose holder holds room (unique, as every wait's Order is). The last gives up first.
  using GiveUpKey = std::pair<std::size_t, std::uint64_t>;
  /// What one address holds and asks for.
  struct Address {
    std::size_t Held = 0;
    WaitTree Waits;
    /// Its waits whose holders hold room, oldest first: whether a wait's holder holds room stays
    /// so from its ask to its end, and asks come in Order, so a new one is always the newest.
    std::list<Wait*> Holding;
    QueueTree::Entry* InQueue = nullptr;  ///< its entry in queue_ while it waits
    std::optional<GiveUpKey> InGiveUps;   ///< its key in giveUps_ while Holding has any
  };

 public:
  /// One connection's part of the budget: the room of the body it reads, and its wait for more.
  /// Gives back what it holds when destroyed.
  class Holder {
   public:
    /// `address` is the client's address as limits are shared out (api::ClientKey).
    Holder(BodyBudget& budget, std::string address)
        : budget_(budget), address_(std::move(address)) {}
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    /// Takes `bytes` more beside what the holder holds (Capacity at most in all). When they are
    /// not taken at once, nor the body given up, the holder waits, and `ready` is called once
    /// the wait ends, unless Release comes first; `ready` is destroyed with no lock held. A
    /// holder has one wait at a time.
    Grant Grow(std::size_t bytes, Ready ready);
    /// Gives all the room back (the body's memory is gone), and ends a wait.
    void Release();
    /// Keeps `bytes` of the room it holds and gives the rest back (a body read whole keeps its
    /// text's room and gives its reads' back). Not while it waits.
    void Keep(std::size_t bytes);
    /// Whether the holder waits for room. Any thread.
    bool Waiting() const { return waiting_.load(); }
    /// The room it holds. Any thread.
    std::size_t Held() const { return held_.load(); }
    /// The budget it takes its room from.
    const BodyBudget& Budget() const { return budget_; }

   private:
    friend class BodyBudget;

    BodyBudget& budget_;
    const std::string address_;
    /// Written under the budget's mutex_; read without it by the holder's own thread, which
    /// alone makes it grow from 0 or fall to 0 while it does not wait.
    std::atomic<std::size_t> held_ = 0;
    std::list<Wait>::iterator wait_;  ///< while waiting; guarded by the budget's mutex_
    std::atomic<bool> waiting_ = false;
    /// Its address's record while it holds room or waits, so that no ask or end looks the
    /// address up again; guarded by the budget's mutex_.
    Address* entry_ = nullptr;
  };

 private:
  // Holders and where they are:
  // - holding room, not waiting: Holder::held_ > 0, waiting_ clear, entry_ its address's record;
  //   counted in its address's Held and in used_, and in moving_.
  // - waiting: Holder::waiting_ set, entry_ its address's record; its one Wait (Holder::wait_) in
  //   waits_, in its address's Waits (Wait::InWaits) and, when held_ > 0, in its address's
  //   Holding (Wait::InHolding); held_ (possibly 0) counted in its address's Held and in used_.
  // - neither: held_ == 0, waiting_ clear, entry_ null; in no structure.
  // Addresses: in addresses_ exactly while a holder of it holds room or waits, its Held the sum
  // of their held_; in queue_ (Address::InQueue) exactly while its Waits has any, filed as
  // {Held, its first wait's Order, Held + its least wait's Bytes}; in giveUps_
  // (Address::InGiveUps) exactly while its Holding has any, filed as {Held, its last wait's
  // Order}. waits_ holds the waits of every address's Waits, in Order; used_ is the sum of every
  // address's Held and never passes capacity_. After every operation no wait could be given
  // room and no body is owed a give-up (Serve has run).
  //
  // Costs, in the number of waits and addresses n: an ask, a release and each wait that Serve
  // ends take O(log n) (an address looked up by name only when a holder starts holding or
  // waiting). Choosing the next wait takes O(log n) more for each other address that holds the
  // same least room, has a wait within its share, and began waiting before the chosen wait
  // asked: at most one look per address, never one per wait.

  /// The holder's address's record, made when the holder holds nothing and does not wait.
  Address& Join(Holder& holder);
  /// Puts a new wait in its address's structures.
  void Enqueue(Wait& wait);
  /// Takes an ending wait out of its address's structures.
  void Dequeue(Wait& wait);
  /// Files `address` again in queue_ and giveUps_ after what it holds or its waits changed.
  void Refile(Address& address);
  /// The holder holds nothing and waits for nothing any more: its address is forgotten once
  /// the same is true of it.
  void Leave(Holder& holder);
  /// Whether `wait` keeps its address within its equal share.
  bool WithinShare(const Wait& wait) const;
  /// Whether `bytes` more for `address` fit in what is free, the reserve left when the address
  /// would hold much.
  bool Fits(const Address& address, std::size_t bytes) const;
  /// The wait to be given room next, in the order above; null when none waits.
  Wait* Next() const;
  /// A body to give up so that `next`, which does not fit, may: null when none is owed.
  Wait* GiveUpFor(const Wait& next) const;
  /// Ends `wait` (taken or given up), moving it to `ended`, whose callbacks are called (and
  /// destroyed) once the lock is released.
  void End(Wait& wait, bool taken, std::list<Wait>& ended);
  /// Gives room to waiting holders in that order while it fits, and gives bodies up as owed.
  void Serve(std::list<Wait>& ended);
  /// Next and GiveUpFor by a plain look at every wait, to check the structures against.
  const Wait* ScanNext() const;
  const Wait* ScanGiveUpFor(const Wait& next) const;
  void CheckInvariants() const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t moving_ = 0;   ///< holders holding room that do not wait
  std::uint64_t asked_ = 0;  ///< the Order of the last wait
  std::unordered_map<std::string, Address> addresses_;
  std::list<Wait> waits_;                  ///< every wait, oldest first
  QueueTree queue_;                        ///< the addresses that wait, in the order of service
  std::map<GiveUpKey, Address*> giveUps_;  ///< addresses with a body to give up, last first
};

inline bool BodyBudget::WaitOrder::operator()(const Wait* a, const Wait* b) const {
  return a->Order < b->Order;
}

inline std::size_t BodyBudget::WaitBytes::operator()(const Wait* wait) const {
  return wait->Bytes;
}

}  // namespace aislewing::host::detail
