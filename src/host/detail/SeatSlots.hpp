#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Clock.hpp"

namespace aislewing::host::detail {

/// The local network's websocket slots: how many may be open at once (the descriptors left once
/// plain requests and files have theirs, a bound that moves as descriptors free up or are taken),
/// and, when they are full, who opens and whose websocket gives its slot up. Every websocket of
/// the local network takes one, a seat or a bridge window; this PC's bridge window takes none (it
/// is kept apart, so that it counts toward this PC's connections and is ended when the server
/// stops). docs/sharing.md ("Seat slots") says why the rule is as it is.
///
/// - While slots are free a websocket opens. When they are full, an address's equal share is the
///   slots divided by the addresses holding websockets, the asking one included (held × addresses
///   compared with slots). A newcomer of an address holding less than its share opens if the
///   address holding most is past its share: that one gives up its newest websocket, which the
///   server closes at once. Otherwise it is refused, and so is a move that would leave the shares
///   as they were (the asker would then hold as many as the address giving up, and already holds
///   some or has opened more lately).
/// - A websocket within its address's share is never given up. Among addresses holding alike, the
///   one that opened most lately gives up first: each open weighs half as much every ChurnHalfLife,
///   and a device that held its seats StayedFor and closed them itself counts no open for a return
///   within ReturnWithin. Counts outlive the websockets (RememberedAddresses, NegligibleOpens).
/// - A bound that shrinks gives nothing up by itself; GiveUpOne does, when the server needs a
///   descriptor back.
/// Every operation costs O(log n) in the websockets held and the addresses remembered, but Counts
/// and All; the invariants are written beside the members and checked in debug builds.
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

  /// How fast an address's count of opens fades. Long enough that a host reopening at once
  /// (several times a second) counts many opens, far above a newcomer's one, within a second or
  /// two and for as long as it goes on; short enough that a host that stops falls below a
  /// newcomer's one open within about a minute (a count of 100 in seven half-lives).
  static constexpr std::chrono::seconds ChurnHalfLife{10};
  /// The count below which an address holding none is forgotten (one open fades that far in ten
  /// half-lives): it asks again as a newcomer, as a fresh address could anyway, and a count that
  /// low is below a newcomer's one open whatever it is.
  static constexpr double NegligibleOpens = 1.0 / 1024;
  /// How long an address must have held its seats before closing them for its return to count no
  /// open: longer than a host that reopens at once holds one, shorter than a phone is looked at.
  static constexpr std::chrono::seconds StayedFor{10};
  /// How long after it closed its seats such an address may come back as it stood.
  static constexpr std::chrono::minutes ReturnWithin{5};
  /// Addresses holding none whose counts are kept at most: more than the slots of a descriptor
  /// limit of several thousand, so that every address churning through them is remembered, and a
  /// bound, so that a host of endless addresses cannot grow the table (an address it pushes out
  /// asks again as a newcomer, as a fresh one could anyway).
  static constexpr std::size_t RememberedAddresses = 8192;

  /// `slots`: how many websockets of the local network may be open at once; none for no bound.
  /// `remembered`: addresses holding none whose counts are kept at most.
  explicit SeatSlots(std::optional<std::size_t> slots, std::size_t remembered = RememberedAddresses)
      : slots_(slots), rememberedCap_(remembered) {}

  /// What came of a newcomer's ask.
  struct Taken {
    Id Mine = 0;
    /// The websocket given up for it, and its address, which the server closes.
    std::optional<std::pair<Seat, std::string>> GivenUp;
  };

  /// A newcomer of `address` asks for a slot at `now` (the server's monotonic clock, which counts
  /// its open); `exempt` for this PC's bridge window, which always opens and takes none. When it
  /// may open, `open(id)` makes what is kept of it. None when refused (a refusal counts nothing).
  template <typename Open>
  std::optional<Taken> Take(const std::string& address, bool exempt, Clock::Duration now,
                            Open&& open) {
    Taken taken;
    taken.Mine = last_ + 1;
    if (exempt) {
      ++last_;
      exempt_.emplace(taken.Mine, std::pair(open(taken.Mine), address));
      return taken;
    }
    Fade(now);
    Address* victim = nullptr;
    if (slots_ && held_ >= *slots_) {
      if (held_ > *slots_) return std::nullopt;
      const auto asking = addresses_.find(address);
      const std::size_t mine = asking == addresses_.end() ? 0 : asking->second.Seats.size();
      const std::size_t holders = addresses_.size() + (mine == 0 ? 1 : 0);
      if (mine * holders >= *slots_) return std::nullopt;
      victim = PastShare(holders);
      if (victim == nullptr) return std::nullopt;
      // A move that would leave the shares as they were: refused for an address already holding
      // some, and for a newcomer that has opened more lately than the one giving up.
      if (mine + 1 == victim->Seats.size() &&
          (mine > 0 || OpensOf(asking, address) > victim->Opens)) {
        return std::nullopt;
      }
    }
    Seat seat = open(taken.Mine);
    ++last_;
    auto [entry, added] = addresses_.try_emplace(address);
    auto& holder = entry->second;
    bool returning = false;
    if (added) {
      holder.Name = address;
      holder.Since = now;
      const auto recalled = Recall(address);
      holder.Opens = recalled.Opens;
      returning = recalled.Left && now - *recalled.Left <= ReturnWithin;
    }
    // The asker's count has left the remembered ones before the websocket given up can push it
    // out of them.
    if (victim != nullptr) taken.GivenUp = GiveUpNewest(*victim);
    Unrank(holder);
    holder.Seats.emplace(taken.Mine, std::move(seat));
    if (!returning) holder.Opens = LogAddExp(holder.Opens, WeightOf(now));
    Rank(holder);
    ++held_;
    CheckInvariants();
    return taken;
  }

  /// The websocket `id` of `address` has gone by itself at `now` (or gives its slot up); nothing
  /// when it was given up already. Whether it held its slot until now (false: it was given up).
  bool Release(const std::string& address, Id id, Clock::Duration now) {
    if (exempt_.erase(id) > 0) return true;
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return false;
    const auto seat = found->second.Seats.find(id);
    if (seat == found->second.Seats.end()) return false;
    Forget(found->second, seat, now);
    CheckInvariants();
    return true;
  }

  /// A new bound, as descriptors free up or are taken; none for no bound. A bound below what is
  /// held gives nothing up by itself (see GiveUpOne): it refuses newcomers until held is back
  /// within it.
  void SetSlots(std::optional<std::size_t> slots) {
    slots_ = slots;
    CheckInvariants();
  }

  /// The server needs a descriptor back (for this PC, or the bound fell below what is held): the
  /// websocket to give up for it, and its address, which the server closes; a later Release of it
  /// does nothing. It is the one a newcomer of an address holding none would take the place of
  /// (the newest of the address holding most, past its share, that has opened most lately among
  /// those holding alike), whether the slots are full or not; none when every address is within
  /// its share, or nothing is held, or there is no bound.
  std::optional<std::pair<Seat, std::string>> GiveUpOne(Clock::Duration now) {
    Fade(now);
    if (!slots_) return std::nullopt;
    Address* victim = PastShare(addresses_.size() + 1);
    if (victim == nullptr) return std::nullopt;
    auto givenUp = GiveUpNewest(*victim);
    CheckInvariants();
    return givenUp;
  }

  /// The websockets taking slots.
  std::size_t Held() const { return held_; }
  /// How many addresses holding none have their counts of opens kept.
  std::size_t Remembered() const { return remembered_.size(); }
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
  static constexpr double Never = -std::numeric_limits<double>::infinity();

  struct Address {
    std::string Name;
    std::map<Id, Seat> Seats;  ///< in the order they came: the newest last
    /// When it took the first of the seats it holds, holding none before.
    Clock::Duration Since{};
    /// Its opens lately, as log(Σ e^(tᵢ/τ)) over the times tᵢ of its opens (τ = ChurnHalfLife /
    /// ln 2): its count at any `now` is e^(Opens − now/τ), so comparing Opens compares the counts
    /// at any instant, and it need not change as time goes. Never before its first open.
    double Opens = Never;
  };
  /// Addresses by what they hold, then by their opens lately, then by when their newest websocket
  /// came: the last gives up first.
  using Standing = std::tuple<std::size_t, double, Id, Address*>;
  static Standing StandingOf(Address& holder) {
    return {holder.Seats.size(), holder.Opens, std::prev(holder.Seats.end())->first, &holder};
  }

  // A websocket of the local network is in its address's Seats and counted in held_, from its
  // Take to its Release or until it is given up; an address is in addresses_, and once in
  // ranked_ (by what it holds, its opens and its newest websocket, StandingOf), exactly while it
  // holds one. held_ is the sum of what every address holds. This PC's bridge windows are in
  // exempt_ alone. An address's opens are in its Address while it holds one (never Never); once it
  // holds none they are in remembered_ and, with its name, once in stalest_, until it takes a
  // slot again, they fade below NegligibleOpens or they are the most faded of more than
  // rememberedCap_. No address is in both addresses_ and remembered_. A remembered address that
  // may come back uncounted has the time it closed its seats in its Record too, and is kept at
  // least until ReturnWithin after it.

  /// The log of the weight of an open at `now`: now/τ, now in seconds.
  static double WeightOf(Clock::Duration now) {
    return std::chrono::duration<double>(now).count() * std::numbers::ln2 /
           std::chrono::duration<double>(ChurnHalfLife).count();
  }
  static double LogAddExp(double a, double b) {
    if (a == Never) return b;
    const auto [low, high] = std::minmax(a, b);
    return high + std::log1p(std::exp(low - high));
  }

  /// The address that gives one up for a newcomer when `holders` share the slots: the one ranked
  /// last, when it holds more than its share; none otherwise.
  Address* PastShare(std::size_t holders) const {
    if (ranked_.empty()) return nullptr;
    const auto& most = *std::prev(ranked_.end());
    return std::get<0>(most) * holders > *slots_ ? std::get<3>(most) : nullptr;
  }
  std::pair<Seat, std::string> GiveUpNewest(Address& holder) {
    auto newest = std::prev(holder.Seats.end());
    std::pair<Seat, std::string> givenUp(std::move(newest->second), holder.Name);
    Forget(holder, newest, std::nullopt);
    return givenUp;
  }

  void Rank(Address& holder) {
    if (!holder.Seats.empty()) ranked_.insert(StandingOf(holder));
  }
  void Unrank(Address& holder) {
    if (!holder.Seats.empty()) ranked_.erase(StandingOf(holder));
  }
  /// The seat goes: closed by its client at `closed`, or given up (none).
  void Forget(Address& holder, typename std::map<Id, Seat>::iterator seat,
              std::optional<Clock::Duration> closed) {
    Unrank(holder);
    holder.Seats.erase(seat);
    --held_;
    if (holder.Seats.empty()) {
      // Its last seat closed by itself after a while: it may come back as it stands.
      const bool stayed = closed && *closed - holder.Since >= StayedFor;
      Remember(holder.Name, {holder.Opens, stayed ? closed : std::nullopt});
      addresses_.erase(addresses_.find(holder.Name));
      return;
    }
    Rank(holder);
  }

  /// What is kept of an address holding none.
  struct Record {
    double Opens = Never;
    /// When it closed its seats itself, having held them a while: it may come back as it stood
    /// until ReturnWithin after.
    std::optional<Clock::Duration> Left;
  };

  /// The opens of `address`, holding (`holding`) or not; Never when none are counted.
  double OpensOf(typename std::unordered_map<std::string, Address>::const_iterator holding,
                 const std::string& address) const {
    if (holding != addresses_.end()) return holding->second.Opens;
    const auto found = remembered_.find(address);
    return found == remembered_.end() ? Never : found->second.Opens;
  }
  /// When a record may be forgotten, in the form of WeightOf: once its count has faded below
  /// NegligibleOpens, and it may no longer come back as it stood.
  static double ForgetAt(const Record& record) {
    const double faded = record.Opens - std::log(NegligibleOpens);
    return record.Left ? std::max(faded, WeightOf(*record.Left + ReturnWithin)) : faded;
  }
  /// Keeps the record of an address that holds none any more, dropping the one that would be
  /// forgotten soonest when more than rememberedCap_ are kept.
  void Remember(const std::string& address, const Record& record) {
    [[maybe_unused]] const auto [entry, added] = remembered_.emplace(address, record);
    assert(added);
    stalest_.emplace(ForgetAt(record), entry->first);
    if (remembered_.size() > rememberedCap_) DropStalest();
  }
  /// The record of `address` (holding none), taken out of the remembered ones; none counted when
  /// there is none.
  Record Recall(const std::string& address) {
    const auto found = remembered_.find(address);
    if (found == remembered_.end()) return {};
    const Record record = found->second;
    stalest_.erase({ForgetAt(record), found->first});
    remembered_.erase(found);
    return record;
  }
  /// Forgets the addresses holding none whose records may be forgotten by `now`: the soonest come
  /// first, so this stops at the first that may not.
  void Fade(Clock::Duration now) {
    const double below = WeightOf(now);
    while (!stalest_.empty() && stalest_.begin()->first < below) DropStalest();
  }
  void DropStalest() {
    const std::string address(stalest_.begin()->second);
    stalest_.erase(stalest_.begin());
    remembered_.erase(address);
  }

  void CheckInvariants() const {
#ifndef NDEBUG
    std::size_t held = 0;
    for (const auto& [name, holder] : addresses_) {
      assert(!holder.Seats.empty() && holder.Name == name && holder.Opens != Never);
      held += holder.Seats.size();
      assert(ranked_.count(StandingOf(const_cast<Address&>(holder))) == 1);
      assert(remembered_.count(name) == 0);
    }
    assert(held == held_ && ranked_.size() == addresses_.size());
    for (const auto& [name, record] : remembered_) {
      assert(record.Opens != Never && stalest_.count({ForgetAt(record), name}) == 1);
    }
    assert(stalest_.size() == remembered_.size() && remembered_.size() <= rememberedCap_);
#endif
  }

  std::optional<std::size_t> slots_;
  const std::size_t rememberedCap_;
  Id last_ = 0;
  std::size_t held_ = 0;
  std::unordered_map<std::string, Address> addresses_;
  std::set<Standing> ranked_;
  std::map<Id, std::pair<Seat, std::string>> exempt_;  ///< with their addresses
  /// What is kept of addresses holding none, by address.
  std::unordered_map<std::string, Record> remembered_;
  /// The same, by when each may be forgotten (ForgetAt), soonest first (then by name, so that the
  /// order is the same in every run).
  std::set<std::pair<double, std::string_view>> stalest_;
};

}  // namespace aislewing::host::detail
