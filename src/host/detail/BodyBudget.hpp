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

/// What request bodies may hold in memory at once, shared by the clients' addresses. A body takes
/// its room whole before any of it is read (its declared length, or its route's limit when it
/// comes in chunks), so a body once begun can always be read to its end, and a body that waits for
/// room waits with nothing of it read.
///
/// An address's equal share is the budget divided by the addresses holding room or waiting for
/// it, the asking one included. A body within its address's share is given room as soon as it
/// fits in what is left; a body past its share only when it fits and no body within its share
/// waits. An address that holds room already is given more only while an eighth of the budget
/// stays free (Reserve): bodies that never end keep their room, so an address alone, which could
/// otherwise take it all, would leave nothing for the first body of an address that comes later;
/// the reserve is for such first bodies (a body of the default limit eight times over). Waiting
/// bodies are given room in this order: those within their share first, then the others; in each,
/// the address holding least first, then in the order they asked. A body that does not fit holds
/// back every body after it in that order, so that small bodies never starve a large one.
///
/// Threading: every member is guarded by mutex_. Take, Release and a holder's destructor may be
/// called from any thread (each holder from one thread at a time); Waiting from any thread. A
/// holder's `ready` runs with no lock held, on the thread whose Take or Release made room.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacityBytes) : capacity_(capacityBytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t Capacity() const { return capacity_; }
  /// What an address that holds room already leaves free.
  std::size_t Reserve() const { return capacity_ / 8; }

  class Holder;

 private:
  /// What one address holds and asks for.
  struct Address {
    std::size_t Held = 0;
    std::size_t Waits = 0;
  };
  /// A holder's ask for room that did not fit when made.
  struct Wait {
    Holder* Asker = nullptr;
    std::size_t Bytes = 0;
    std::uint64_t Order = 0;  ///< when it asked: earlier first among equals
    std::function<void()> Ready;
  };

 public:
  /// One connection's part of the budget: room for the body it reads, or a wait for that room.
  /// Gives back what it holds when destroyed.
  class Holder {
   public:
    /// `address` is the client's address as limits are shared out (api::ClientKey).
    Holder(BodyBudget& budget, std::string address)
        : budget_(budget), address_(std::move(address)) {}
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    /// Takes room for a body of `bytes` (at most Capacity; a holder has one body at a time, so it
    /// holds nothing when it asks). True when the room is taken at once. Otherwise the holder
    /// waits, and `ready` is called once the room is taken for it, unless Release comes first;
    /// `ready` is destroyed with no lock held.
    bool Take(std::size_t bytes, std::function<void()> ready);
    /// Gives the room back (the body's memory is gone), or stops waiting for it.
    void Release();
    /// Whether the holder waits for room. Any thread.
    bool Waiting() const { return waiting_.load(); }

   private:
    friend class BodyBudget;

    BodyBudget& budget_;
    const std::string address_;
    /// Written under the budget's mutex_; read without it by the holder's own thread, which alone
    /// makes it fall to 0 (a grant raises it before waiting_ falls).
    std::atomic<std::size_t> held_ = 0;
    std::list<Wait>::iterator wait_;  ///< while waiting; guarded by the budget's mutex_
    std::atomic<bool> waiting_ = false;
  };

 private:
  // Item stages and where they are:
  // - holding room: Holder::held_ > 0; counted in its address's Held and in used_.
  // - waiting: one entry in waits_ (the holder's only one); counted in its address's Waits;
  //   Holder::held_ == 0 and Holder::waiting_ set.
  // - neither: held_ == 0, waiting_ clear, nothing in waits_.
  // An address is in addresses_ exactly while it holds room or waits. used_ is the sum of every
  // address's Held and never passes capacity_. After every operation no wait could be given room
  // (Serve has run: the next wait in order does not fit).

  /// Whether `wait` stays within its address's equal share.
  bool WithinShare(const Wait& wait) const;
  /// Whether `wait` fits in what is free, its address's reserve left (see Reserve).
  bool Fits(const Wait& wait) const;
  /// The wait to be given room next, in the order above; waits_.end() when none waits.
  std::list<Wait>::const_iterator Next() const;
  /// Gives room to waiting holders in that order while it fits, moving their waits to `served`,
  /// whose callbacks are called (and destroyed) once the lock is released.
  void Serve(std::list<Wait>& served);
  void CheckInvariants() const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::uint64_t asked_ = 0;  ///< the Order of the last wait
  std::unordered_map<std::string, Address> addresses_;
  std::list<Wait> waits_;
};

}  // namespace aislewing::host::detail
