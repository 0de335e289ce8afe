#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace aislewing::host::detail {

/// What request bodies may hold in memory at once, shared by the clients' addresses. A body's room
/// grows with what it holds: before each read it asks for what that read may bring (and what its
/// text grows to), so a declared length or a route's limit reserves nothing that its client has
/// not sent, and a body that trickles holds what it has sent.
///
/// An address's equal share is the budget divided by the addresses holding room or waiting for
/// it, the asking one included. Asks are given room in this order: those that keep their address
/// within its share first, then the others; in each, the address holding least first, then in the
/// order they asked. An ask that does not fit holds back every ask after it in that order, so that
/// small asks never starve a large one. So an ask past its address's share waits as long as asks
/// within their shares keep coming and fill what is free: under such demand each address has its
/// share, and what lies past it comes only once the demand eases.
///
/// The last eighth of the budget (Reserve) is for addresses that would hold no more than an equal
/// share if one more address came: an address that takes more must leave it free, so an address
/// that came alone and holds much, with bodies that go quiet, leaves room for the bodies of an
/// address that comes later.
///
/// Room held without progress is given back. A holder waiting to grow holds room that does not
/// move (its client may be sending, but the bridge reads it no further for now), so:
/// - when no holder holding room can move (every one waits to grow), nothing would ever be given
///   back: the address holding most gives up a body that waits holding room, its newest;
/// - when an ask within its address's share does not fit, an address holding more than its share
///   gives up such a body, the address holding most first, its newest body first.
/// A body given up is told so (its wait ends unserved) and its room goes at once; its request is
/// refused rather than read. Holders that hold room and do not wait are reading what their clients
/// send, or being handled: the server gives their room back when the request is done, or cuts a
/// body whose client is too slow.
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
  /// What one address holds and asks for.
  struct Address {
    std::size_t Held = 0;
    std::size_t Waits = 0;
  };
  /// A holder's ask for more room that did not fit when made.
  struct Wait {
    Holder* Asker = nullptr;
    std::size_t Bytes = 0;
    std::uint64_t Order = 0;  ///< when it asked: earlier first among equals
    Ready Done;
    bool Taken = false;  ///< how the wait ended, once it has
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
  };

 private:
  // Holders and where they are:
  // - holding room, not waiting: Holder::held_ > 0, waiting_ clear; counted in its address's Held
  //   and in used_, and in moving_.
  // - waiting: one entry in waits_ (the holder's only one); counted in its address's Waits;
  //   Holder::waiting_ set; held_ (possibly 0) counted in its address's Held and in used_.
  // - neither: held_ == 0, waiting_ clear, nothing in waits_.
  // An address is in addresses_ exactly while it holds room or waits. used_ is the sum of every
  // address's Held and never passes capacity_. After every operation no wait could be given room
  // and no body is owed a give-up (Serve has run).

  /// Whether `wait` keeps its address within its equal share.
  bool WithinShare(const Wait& wait) const;
  /// Whether `wait` fits in what is free, the reserve left when its address would hold much.
  bool Fits(const Wait& wait) const;
  /// The wait to be given room next, in the order above; waits_.end() when none waits.
  std::list<Wait>::iterator Next();
  /// A body to give up so that `next`, which does not fit, may: waits_.end() when none is owed.
  std::list<Wait>::iterator GiveUpFor(const Wait& next);
  /// Ends `wait` (taken or given up), moving it to `ended`, whose callbacks are called (and
  /// destroyed) once the lock is released.
  void End(std::list<Wait>::iterator wait, bool taken, std::list<Wait>& ended);
  /// Gives room to waiting holders in that order while it fits, and gives bodies up as owed.
  void Serve(std::list<Wait>& ended);
  void CheckInvariants() const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t moving_ = 0;   ///< holders holding room that do not wait
  std::uint64_t asked_ = 0;  ///< the Order of the last wait
  std::unordered_map<std::string, Address> addresses_;
  std::list<Wait> waits_;
};

}  // namespace aislewing::host::detail
