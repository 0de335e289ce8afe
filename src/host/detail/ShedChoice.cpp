#include "host/detail/ShedChoice.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

namespace aislewing::host::detail {

namespace {

/// Where a connection stands in its address's order: lower goes first. A connection lingering
/// after its last answer goes before anything else; one that goes by itself soon (a new
/// connection unread within its grace, a handler that runs or has run) is passed over, as a kept
/// one is, and counts only toward its address.
enum class Rank : std::uint8_t { Lingering, Still, Moving, Fresh, Kept };

Rank RankOf(const ShedChoice::Connection& connection, Clock::Duration now) {
  using Task = ShedChoice::Task;
  switch (connection.What) {
    case Task::Closing:
      return Rank::Lingering;
    case Task::Unread:
      return now - connection.Began < ShedChoice::HeadGrace ? Rank::Kept : Rank::Still;
    case Task::FirstHead:
      return now - connection.Began < ShedChoice::HeadGrace ? Rank::Fresh : Rank::Still;
    case Task::NextHead:
    case Task::BodyHeldBack:
      return Rank::Still;
    case Task::Body:
    case Task::Answer:
      return now - connection.Moved < ShedChoice::StillAfter ? Rank::Moving : Rank::Still;
    case Task::AwaitsAnswer:
      return Rank::Moving;
    case Task::HandlerRuns:
    case Task::WebSocket:
      break;
  }
  return Rank::Kept;
}

/// One connection that may go, as its address orders them.
struct Candidate {
  Rank Order = Rank::Still;
  Clock::Duration Moved{};
  std::size_t Index = 0;

  bool operator<(const Candidate& other) const {
    return std::tie(Order, Moved, Index) < std::tie(other.Order, other.Moved, other.Index);
  }
};

/// An address: how many connections it holds now, and those that may go, in order, of which
/// the first `Next` have gone.
struct Holder {
  bool Own = false;  ///< this PC, whose connections go last
  std::size_t Held = 0;
  std::size_t Plain = 0;          ///< what it holds besides websockets
  bool PastShareAtStart = false;  ///< held more than an equal share as the choice began
  std::vector<Candidate> Candidates;
  std::size_t Next = 0;

  bool HasCandidate() const { return Next < Candidates.size(); }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, ShedChoice::Task task) {
  using Task = ShedChoice::Task;
  switch (task) {
    case Task::Unread:
      return os << "Unread";
    case Task::FirstHead:
      return os << "FirstHead";
    case Task::NextHead:
      return os << "NextHead";
    case Task::Body:
      return os << "Body";
    case Task::BodyHeldBack:
      return os << "BodyHeldBack";
    case Task::Answer:
      return os << "Answer";
    case Task::AwaitsAnswer:
      return os << "AwaitsAnswer";
    case Task::HandlerRuns:
      return os << "HandlerRuns";
    case Task::Closing:
      return os << "Closing";
    case Task::WebSocket:
      return os << "WebSocket";
  }
  return os << "Task(" << static_cast<int>(task) << ")";
}

std::ostream& operator<<(std::ostream& os, const ShedChoice::Connection& connection) {
  return os << "Connection { Address = " << connection.Address << ", What = " << connection.What
            << ", Began = " << connection.Began.count() << ", Moved = " << connection.Moved.count()
            << ", Own = " << connection.Own << " }";
}

bool ShedChoice::MayGo(const Connection& connection, Clock::Duration now) {
  return RankOf(connection, now) != Rank::Kept;
}

std::vector<std::size_t> ShedChoice::Choose(std::span<const Connection> connections,
                                            Clock::Duration now, std::size_t count) {
  std::vector<Holder> holders;
  std::unordered_map<std::string_view, std::size_t> holderOf;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto& connection = connections[i];
    const auto [at, added] = holderOf.try_emplace(connection.Address, holders.size());
    if (added) holders.emplace_back();
    Holder& holder = holders[at->second];
    holder.Own = connection.Own;
    ++holder.Held;
    if (connection.What != Task::WebSocket) ++holder.Plain;
    const Rank rank = RankOf(connection, now);
    if (rank != Rank::Kept) holder.Candidates.push_back({rank, connection.Moved, i});
  }
  // An address never loses more than `count`: only its first `count` are put in order.
  for (auto& holder : holders) {
    auto& candidates = holder.Candidates;
    if (candidates.size() > count) {
      std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                        candidates.end());
      candidates.resize(count);
    } else {
      std::sort(candidates.begin(), candidates.end());
    }
  }

  // An equal share is what the local network's addresses hold, divided among those holding any;
  // this PC's connections are outside it. When addresses hold more than that as the choice
  // begins, and one of them has a connection that is not a websocket (one that may go, or goes
  // by itself soon), only those addresses give, however many are asked for (and a connection
  // lingering after its answer, which costs its client nothing). Whichever they are, none gives
  // while another holds more than an equal share of what is left and has something besides
  // websockets: when none of those has one that may go just now, nothing goes, and the server
  // looks again shortly, rather than close what an address within its share is doing. An address
  // past its share by its websockets alone stops nothing: they never go here.
  std::size_t lanHeld = 0;
  std::size_t lanAddresses = 0;
  // How many addresses of the local network with a connection besides websockets hold each
  // count: the most of them is the one that may stop a choice.
  std::map<std::size_t, std::size_t> pending;
  for (const auto& holder : holders) {
    if (holder.Own) continue;
    lanHeld += holder.Held;
    ++lanAddresses;
    if (holder.Plain > 0) ++pending[holder.Held];
  }
  const auto pastShare = [&](const Holder& holder) {
    return !holder.Own && holder.Held * lanAddresses > lanHeld;
  };
  const auto anyPastShare = [&] {
    return !pending.empty() && pending.rbegin()->first * lanAddresses > lanHeld;
  };
  // This PC's go only in a choice that begins with the local network holding nothing but
  // websockets: anything else of its goes by itself soon, or may go, and would be taken up again
  // by its reconnects, in the queue before this PC's.
  const bool lanPlainAtStart = !pending.empty();
  // The addresses past their share as the choice begins, which alone give in it when any has
  // something besides websockets.
  bool pastShareAtStart = false;
  for (auto& holder : holders) {
    holder.PastShareAtStart = pastShare(holder);
    pastShareAtStart = pastShareAtStart || (holder.PastShareAtStart && holder.Plain > 0);
  }
  const auto take = [&](Holder& holder) {
    --holder.Plain;
    if (holder.Own) {
      --holder.Held;
      return;
    }
    const auto at = pending.find(holder.Held);
    if (--at->second == 0) pending.erase(at);
    --holder.Held;
    --lanHeld;
    if (holder.Held == 0) --lanAddresses;
    if (holder.Plain > 0) ++pending[holder.Held];
  };

  // The address holding most that has a connection to give, this PC's last, but that every
  // connection lingering after its answer goes first; among equals, the one whose next
  // connection does least: a heap of the addresses with one to give, so that each choice costs
  // O(log n) in the addresses.
  const auto goesAfter = [&holders](std::size_t left, std::size_t right) {
    const Holder& a = holders[left];
    const Holder& b = holders[right];
    const auto standingA =
        std::tuple(!a.Own, a.Candidates[a.Next].Order == Rank::Lingering, a.Held);
    const auto standingB =
        std::tuple(!b.Own, b.Candidates[b.Next].Order == Rank::Lingering, b.Held);
    if (standingA != standingB) return standingA < standingB;
    return b.Candidates[b.Next] < a.Candidates[a.Next];
  };
  std::vector<std::size_t> giving;
  for (std::size_t h = 0; h < holders.size(); ++h) {
    if (holders[h].HasCandidate()) giving.push_back(h);
  }
  std::make_heap(giving.begin(), giving.end(), goesAfter);
  std::vector<std::size_t> chosen;
  while (chosen.size() < count && !giving.empty()) {
    Holder& loser = holders[giving.front()];
    const bool free = !loser.Own && loser.Candidates[loser.Next].Order == Rank::Lingering;
    // The heap's first holds most among those with one to give: when it is within its share,
    // whoever is past it has nothing to give now.
    const bool within = loser.Own ? lanPlainAtStart
                                  : (pastShareAtStart && !loser.PastShareAtStart) ||
                                        (anyPastShare() && !pastShare(loser));
    if (!free && within) break;
    std::pop_heap(giving.begin(), giving.end(), goesAfter);
    chosen.push_back(loser.Candidates[loser.Next++].Index);
    take(loser);
    if (loser.HasCandidate()) {
      std::push_heap(giving.begin(), giving.end(), goesAfter);
    } else {
      giving.pop_back();
    }
  }
  return chosen;
}

}  // namespace aislewing::host::detail
