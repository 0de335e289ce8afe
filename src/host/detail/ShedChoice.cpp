#include "host/detail/ShedChoice.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

namespace aislewing::host::detail {

namespace {

/// Where a connection stands in its address's order: lower goes first. One that goes by itself
/// soon (a new connection's request unread within its grace, a handler that runs or has run) is
/// passed over and counts only toward its address.
enum class Rank : std::uint8_t { Lingering, Idle, Progressing, Waiting, Fresh, PassedOver };

Rank RankOf(const ShedChoice::Connection& connection, Clock::Duration now) {
  using Task = ShedChoice::Task;
  const bool inGrace = now - connection.Began < ShedChoice::HeadGrace;
  const bool progressing = connection.Until > now;
  switch (connection.What) {
    case Task::Lingering:
      // This PC's lingering connections are only idle: none of them goes before the local
      // network's.
      return connection.Own ? Rank::Idle : Rank::Lingering;
    case Task::Unread:
      // A request sent and not read yet is the server's delay, never its client's idling.
      return inGrace ? Rank::PassedOver : Rank::Progressing;
    case Task::Connected:
      return inGrace ? Rank::Fresh : Rank::Idle;
    case Task::Head:
      if (inGrace) return Rank::Fresh;
      return progressing ? Rank::Progressing : Rank::Idle;
    case Task::NextHead:
    case Task::Body:
    case Task::Answer:
      return progressing ? Rank::Progressing : Rank::Idle;
    case Task::BodyHeldBack:
      return Rank::Idle;
    case Task::AwaitsAnswer:
      return Rank::Waiting;
    case Task::HandlerRuns:
      break;
  }
  return Rank::PassedOver;
}

bool Idles(Rank rank) {
  return rank == Rank::Lingering || rank == Rank::Idle;
}

/// One connection that may go, as its address orders them: by rank, then what idles or
/// lingers the longest first, what progresses least first, and requests that wait or have
/// just begun the oldest first.
struct Candidate {
  Rank Order = Rank::Idle;
  Clock::Duration Key{};
  std::size_t Index = 0;

  bool operator<(const Candidate& other) const {
    return std::tie(Order, Key, Index) < std::tie(other.Order, other.Key, other.Index);
  }
};

Candidate CandidateOf(const ShedChoice::Connection& connection, Rank rank, std::size_t index) {
  const bool byTheirStart = rank == Rank::Waiting || rank == Rank::Fresh;
  return {rank, byTheirStart ? connection.Began : connection.Until, index};
}

/// An address: how many connections it holds now, and those that may go, in order, of which
/// the first `Next` have gone.
struct Holder {
  bool Own = false;  ///< this PC, whose connections go last
  std::size_t Held = 0;
  /// Past its share as the choice began: while any address is, only such addresses give, and
  /// only such an address gives what does not idle.
  bool Giving = false;
  /// Every connection it holds that may go at all, and which of them idle.
  std::vector<Candidate> All;
  std::vector<Candidate> Candidates;
  std::size_t Next = 0;

  bool HasCandidate() const { return Next < Candidates.size(); }
  const Candidate& NextCandidate() const { return Candidates[Next]; }
  /// Its next is a connection of the local network lingering after its answer, which goes
  /// whatever the shares, as closing it costs its client nothing.
  bool NextIsFree() const { return !Own && NextCandidate().Order == Rank::Lingering; }
};

/// The local network's equal share as connections go: what its addresses hold, divided among
/// those holding any, and, while a connection waits to be accepted, with that one counted as
/// another address's holding one: it may be a newcomer's, and an address that holds all the
/// rest holds more than its share beside it. An address holding one is never past its share.
class Shares {
 public:
  explicit Shares(bool newcomer) : newcomer_(newcomer ? 1 : 0) {}
  void Add(std::size_t held) {
    total_ += held;
    ++addresses_;
    ++holding_[held];
  }
  /// One connection of an address that held `held` went.
  void Take(std::size_t held) {
    const auto at = holding_.find(held);
    if (--at->second == 0) holding_.erase(at);
    --total_;
    if (held > 1) {
      ++holding_[held - 1];
    } else {
      --addresses_;
    }
  }
  /// Whether an address holding `held` holds more than an equal share.
  bool Past(std::size_t held) const { return held * (addresses_ + newcomer_) > total_ + newcomer_; }
  bool AnyPast() const { return !holding_.empty() && Past(holding_.rbegin()->first); }
  std::size_t Addresses() const { return addresses_; }

 private:
  const std::size_t newcomer_;
  std::size_t total_ = 0;
  std::size_t addresses_ = 0;
  /// How many addresses hold each count.
  std::map<std::size_t, std::size_t> holding_;
};

/// One choice: the addresses and their candidates, the shares, and the heap of the addresses
/// with a connection to give, the one to give next on top.
class Choosing {
 public:
  Choosing(std::span<const ShedChoice::Connection> connections, Clock::Duration now,
           std::size_t count, bool newcomer)
      : count_(count), shares_(newcomer) {
    Tally(connections, now);
    MarkGivers();
    Order();
  }

  std::vector<ShedChoice::Chosen> Run() {
    std::vector<std::size_t> giving;
    for (std::size_t h = 0; h < holders_.size(); ++h) {
      if (holders_[h].HasCandidate()) giving.push_back(h);
    }
    const auto goesAfter = [this](std::size_t a, std::size_t b) { return GoesAfter(a, b); };
    std::make_heap(giving.begin(), giving.end(), goesAfter);
    std::vector<ShedChoice::Chosen> chosen;
    // The heap's first may give if any may: see GoesAfter.
    while (chosen.size() < count_ && !giving.empty() && MayGive(holders_[giving.front()])) {
      std::pop_heap(giving.begin(), giving.end(), goesAfter);
      Holder& loser = holders_[giving.back()];
      const Candidate& taken = loser.Candidates[loser.Next++];
      chosen.push_back({taken.Index, !loser.Own && !loser.Giving});
      if (!loser.Own) shares_.Take(loser.Held);
      --loser.Held;
      if (loser.HasCandidate()) {
        std::push_heap(giving.begin(), giving.end(), goesAfter);
      } else {
        giving.pop_back();
      }
    }
    return chosen;
  }

 private:
  /// The addresses, what each holds, and every connection of theirs that may go at all.
  void Tally(std::span<const ShedChoice::Connection> connections, Clock::Duration now) {
    std::unordered_map<std::string_view, std::size_t> holderOf;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const auto& connection = connections[i];
      const auto [at, added] = holderOf.try_emplace(connection.Address, holders_.size());
      if (added) holders_.emplace_back();
      Holder& holder = holders_[at->second];
      holder.Own = connection.Own;
      ++holder.Held;
      const Rank rank = RankOf(connection, now);
      if (rank != Rank::PassedOver) holder.All.push_back(CandidateOf(connection, rank, i));
    }
  }

  /// The shares as the choice begins, and the addresses past theirs then.
  void MarkGivers() {
    for (const auto& holder : holders_) {
      if (!holder.Own) shares_.Add(holder.Held);
    }
    lanAtStart_ = shares_.Addresses() > 0;
    for (auto& holder : holders_) {
      holder.Giving = !holder.Own && shares_.Past(holder.Held);
      membership_ = membership_ || holder.Giving;
    }
  }

  /// Each address's candidates in order: an address that does not give offers only what idles,
  /// and none loses more than the count, so only its first `count_` are put in order.
  void Order() {
    for (auto& holder : holders_) {
      auto& candidates = holder.Candidates;
      candidates = std::move(holder.All);
      if (!holder.Own && !holder.Giving) {
        std::erase_if(candidates, [](const Candidate& c) { return !Idles(c.Order); });
      }
      if (candidates.size() > count_) {
        std::partial_sort(candidates.begin(),
                          candidates.begin() + static_cast<std::ptrdiff_t>(count_),
                          candidates.end());
        candidates.resize(count_);
      } else {
        std::sort(candidates.begin(), candidates.end());
      }
    }
  }

  /// Whether `holder`'s next connection may go now.
  bool MayGive(const Holder& holder) const {
    if (holder.NextIsFree()) return true;
    if (holder.Own) return !lanAtStart_;
    if (membership_ && !holder.Giving) return false;
    return !shares_.AnyPast() || shares_.Past(holder.Held);
  }

  /// Whether `a` gives after `b`: a free connection first; the local network before this PC;
  /// those past their share as the choice began before the others (they alone give while any
  /// is); then the address holding most; among those alike, the one whose next goes first in an
  /// address's own order. So when the first may not give, none may: whoever is past the share of
  /// what is left and has a connection that may go holds more than the first and would stand
  /// before it.
  bool GoesAfter(std::size_t a, std::size_t b) const {
    const Holder& x = holders_[a];
    const Holder& y = holders_[b];
    const auto standingX = std::tuple(x.NextIsFree(), !x.Own, x.Giving, x.Held);
    const auto standingY = std::tuple(y.NextIsFree(), !y.Own, y.Giving, y.Held);
    if (standingX != standingY) return standingX < standingY;
    return y.NextCandidate() < x.NextCandidate();
  }

  const std::size_t count_;
  std::vector<Holder> holders_;
  Shares shares_;
  /// The local network held any connection as the choice began: this PC's then stay.
  bool lanAtStart_ = false;
  /// Some address was past its share as the choice began: only such addresses give.
  bool membership_ = false;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, ShedChoice::Task task) {
  using Task = ShedChoice::Task;
  switch (task) {
    case Task::Unread:
      return os << "Unread";
    case Task::Connected:
      return os << "Connected";
    case Task::Head:
      return os << "Head";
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
    case Task::Lingering:
      return os << "Lingering";
  }
  return os << "Task(" << static_cast<int>(task) << ")";
}

std::ostream& operator<<(std::ostream& os, const ShedChoice::Connection& connection) {
  return os << "Connection { Address = " << connection.Address << ", What = " << connection.What
            << ", Began = " << connection.Began.count() << ", Until = " << connection.Until.count()
            << ", Own = " << connection.Own << " }";
}

bool ShedChoice::MayGo(const Connection& connection, Clock::Duration now, bool idleOnly) {
  const Rank rank = RankOf(connection, now);
  return rank != Rank::PassedOver && (!idleOnly || Idles(rank));
}

std::vector<ShedChoice::Chosen> ShedChoice::Choose(std::span<const Connection> connections,
                                                   Clock::Duration now, std::size_t asked,
                                                   const Bound& bound) {
  const std::size_t count = std::min(asked, bound.Needed(connections.size()));
  if (count == 0) return {};
  return Choosing(connections, now, count, bound.Waiting > 0).Run();
}

}  // namespace aislewing::host::detail
