#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace aislewing::host::detail {

/// The websockets' slots: how many may be open at once (the descriptors left once plain
/// requests and files have theirs), shared by address when they are full. Every websocket of the
/// local network takes one, a seat or a bridge window; only this PC's bridge window takes none
/// (it is counted apart, so that it counts toward this PC's connections and is ended when the
/// server stops).
///
/// While slots are free, a websocket opens. When they are full, an address's equal share is the
/// slots divided by the addresses holding websockets, the asking one included; shares are
/// compared as fractions (held × addresses against slots), so where addresses outnumber the
/// slots an address holding none is within its share and one holding one is past it. A newcomer
/// of an address holding less than its share opens, and the address holding most, when it holds
/// more than its share, gives up its newest websocket: the newcomer takes its slot at once, and the
/// server closes the one given up at once too, so that a client that never answers a close keeps
/// neither a slot nor a descriptor. Among addresses holding alike, the one whose newest websocket
/// is oldest gives up first: where addresses outnumber the slots and churn through them, a seat
/// that has just opened is the last to go, not the first, so a newcomer has its turn. A websocket
/// within its address's share is never given up; a newcomer past it is refused.
///
/// Every operation costs O(log n) in the websockets held (and the time to hash an address), but
/// Counts and All, which list them.
///
/// `Seat` is what the server keeps of a websocket to close it (a weak pointer); it is handed back
/// when the websocket is given up.
///
/// Threading: none of its own; the server calls it under one lock.
template <typename Seat>
class SeatSlots {
 public:
  /// Which websocket: given when it takes its slot, and told back when it goes.
  using Id = std::uint64_t;

  /// `slots`: how many websockets of the local network may be open at once; none for no bound.
  explicit SeatSlots(std::optional<std::size_t> slots) : slots_(slots) {}

  /// What came of a newcomer's ask.
  struct Taken {
    Id Mine = 0;
    /// The websocket given up for it, and its address, which the server closes.
    std::optional<std::pair<Seat, std::string>> GivenUp;
  };

  /// A newcomer of `address` asks for a slot; `exempt` for this PC's bridge window, which always
  /// opens and takes none. When it may open, `open(id)` makes what is kept of it. None when
  /// refused.
  template <typename Open>
  std::optional<Taken> Take(const std::string& address, bool exempt, Open&& open) {
    Taken taken;
    taken.Mine = last_ + 1;
    if (exempt) {
      ++last_;
      exempt_.emplace(taken.Mine, std::pair(open(taken.Mine), address));
      return taken;
    }
    if (slots_ && held_ >= *slots_) {
      auto most = ranked_.empty() ? ranked_.end() : std::prev(ranked_.end());
      const auto asking = addresses_.find(address);
      const std::size_t mine = asking == addresses_.end() ? 0 : asking->second.Seats.size();
      const std::size_t holders = addresses_.size() + (mine == 0 ? 1 : 0);
      if (most == ranked_.end() || mine * holders >= *slots_ ||
          std::get<0>(*most) * holders <= *slots_) {
        return std::nullopt;
      }
      auto& holder = *std::get<2>(*most);
      auto newest = std::prev(holder.Seats.end());
      taken.GivenUp.emplace(std::move(newest->second), holder.Name);
      Forget(holder, newest);
    }
    ++last_;
    auto [entry, added] = addresses_.try_emplace(address);
    auto& holder = entry->second;
    if (added) holder.Name = address;
    Unrank(holder);
    holder.Seats.emplace(taken.Mine, open(taken.Mine));
    Rank(holder);
    ++held_;
    CheckInvariants();
    return taken;
  }

  /// The websocket `id` of `address` has gone (or gives its slot up); nothing when it was given
  /// up already.
  void Release(const std::string& address, Id id) {
    if (exempt_.erase(id) > 0) return;
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return;
    const auto seat = found->second.Seats.find(id);
    if (seat == found->second.Seats.end()) return;
    Forget(found->second, seat);
    CheckInvariants();
  }

  /// The websockets taking slots.
  std::size_t Held() const { return held_; }
  /// How many websockets each address holds, exempt ones too.
  std::vector<std::pair<std::string, std::size_t>> Counts() const {
    std::unordered_map<std::string_view, std::size_t> exempt;
    for (const auto& [id, entry] : exempt_) ++exempt[entry.second];
    std::vector<std::pair<std::string, std::size_t>> counts;
    counts.reserve(addresses_.size() + exempt.size());
    for (const auto& [name, holder] : addresses_) {
      const auto also = exempt.find(name);
      std::size_t held = holder.Seats.size();
      if (also != exempt.end()) {
        held += also->second;
        exempt.erase(also);
      }
      counts.emplace_back(name, held);
    }
    for (const auto& [name, held] : exempt) counts.emplace_back(std::string(name), held);
    return counts;
  }
  /// Every websocket kept, exempt or not.
  std::vector<Seat> All() const {
    std::vector<Seat> all;
    all.reserve(held_ + exempt_.size());
    for (const auto& [name, holder] : addresses_) {
      for (const auto& [id, seat] : holder.Seats) all.push_back(seat);
    }
    for (const auto& [id, entry] : exempt_) all.push_back(entry.first);
    return all;
  }

 private:
  struct Address {
    std::string Name;
    std::map<Id, Seat> Seats;  ///< in the order they came: the newest last
  };
  /// Addresses by what they hold, then by how long ago their newest websocket came (the Id's
  /// complement, so that the oldest newest ranks last among equals): the last gives up first.
  using Standing = std::tuple<std::size_t, Id, Address*>;
  static Standing StandingOf(Address& holder) {
    return {holder.Seats.size(), ~std::prev(holder.Seats.end())->first, &holder};
  }

  // A websocket of the local network is in its address's Seats and counted in held_, from its
  // Take to its Release or until it is given up; an address is in addresses_, and once in
  // ranked_ (by its count and newest websocket, StandingOf), exactly while it holds one. held_ is
  // the sum of every address's count. This PC's bridge windows are in exempt_ alone.

  void Rank(Address& holder) {
    if (!holder.Seats.empty()) ranked_.insert(StandingOf(holder));
  }
  void Unrank(Address& holder) {
    if (!holder.Seats.empty()) ranked_.erase(StandingOf(holder));
  }
  void Forget(Address& holder, typename std::map<Id, Seat>::iterator seat) {
    Unrank(holder);
    holder.Seats.erase(seat);
    --held_;
    if (holder.Seats.empty()) {
      addresses_.erase(addresses_.find(holder.Name));
      return;
    }
    Rank(holder);
  }

  void CheckInvariants() const {
#ifndef NDEBUG
    std::size_t held = 0;
    for (const auto& [name, holder] : addresses_) {
      assert(!holder.Seats.empty() && holder.Name == name);
      held += holder.Seats.size();
      assert(ranked_.count(StandingOf(const_cast<Address&>(holder))) == 1);
    }
    assert(held == held_ && ranked_.size() == addresses_.size());
#endif
  }

  const std::optional<std::size_t> slots_;
  Id last_ = 0;
  std::size_t held_ = 0;
  std::unordered_map<std::string, Address> addresses_;
  std::set<Standing> ranked_;
  std::map<Id, std::pair<Seat, std::string>> exempt_;  ///< with their addresses
};

}  // namespace aislewing::host::detail
