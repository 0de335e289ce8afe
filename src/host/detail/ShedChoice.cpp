#include "host/detail/ShedChoice.hpp"

#include <algorithm>
#include <optional>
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
      // Its grace is its transfer's: longer where its handshake ended late (FirstHeadGrace).
      return inGrace || progressing ? Rank::Fresh : Rank::Idle;
    case Task::Head:
      if (inGrace) return Rank::Fresh;
      return progressing ? Rank::Progressing : Rank::Idle;
    case Task::NextHead:
    case Task::Body:
    case Task::Answer:
      return progressing ? Rank::Progressing : Rank::Idle;
    case Task::BodyHeldBack:
      // The server reads no further for now: whatever its client does, it waits on the server,
      // as a request waiting for its answer does.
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
  std::size_t Holder = 0;

  bool operator<(const Candidate& other) const {
    return std::tie(Order, Key, Index) < std::tie(other.Order, other.Key, other.Index);
  }
};

Candidate CandidateOf(const ShedChoice::Connection& connection, Rank rank, std::size_t index,
                      std::size_t holder) {
  const bool byTheirStart = rank == Rank::Waiting || rank == Rank::Fresh;
  return {rank, byTheirStart ? connection.Began : connection.Until, index, holder};
}

/// Puts the first `count` of `candidates` in order (no more of them can go in one choice).
void OrderFirst(std::vector<Candidate>& candidates, std::size_t count) {
  if (candidates.size() > count) {
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                      candidates.end());
    candidates.resize(count);
  } else {
    std::sort(candidates.begin(), candidates.end());
  }
}

/// An address: how many connections it holds now, and those that may go, in order: what idles
/// and does not linger (Idle), and what does not idle (Busy). Lingering ones go first of all,
/// across addresses, from a list of their own (Choosing's lingering_).
struct Holder {
  bool Own = false;  ///< this PC, whose connections go last
  std::size_t Held = 0;
  std::vector<Candidate> Idle;
  std::vector<Candidate> Busy;
  std::size_t NextIdle = 0;
  std::size_t NextBusy = 0;
};

/// The local network's equal share as connections go: what its addresses hold, divided among
/// those holding any, and, while a connection waits to be accepted, with that one counted as
/// another address's holding one: it may be a newcomer's, and an address that holds all the
/// rest holds more than its share beside it. An address holding one is never past its share,
/// and whether one is past it grows with what it holds.
class Shares {
 public:
  explicit Shares(bool newcomer) : newcomer_(newcomer ? 1 : 0) {}
  void Add(std::size_t held) {
    total_ += held;
    ++addresses_;
  }
  /// One connection of an address that held `held` went.
  void Take(std::size_t held) {
    --total_;
    if (held == 1) --addresses_;
  }
  /// Whether an address holding `held` holds more than an equal share.
  bool Past(std::size_t held) const { return held * (addresses_ + newcomer_) > total_ + newcomer_; }
  std::size_t Addresses() const { return addresses_; }

 private:
  const std::size_t newcomer_;
  std::size_t total_ = 0;
  std::size_t addresses_ = 0;
};

/// Addresses by what they hold, the holder of most on top. An entry stands for its address only
/// while the count in it is the address's own: one whose address has lost a connection since is
/// stale, and thrown away when it comes up (each loss pushes the address again).
class ByHeld {
 public:
  void Push(std::size_t held, std::size_t holder) {
    heap_.emplace_back(held, holder);
    std::push_heap(heap_.begin(), heap_.end());
  }
  /// The holder of most among those `offers` something, with what it holds; none when none does.
  template <typename Offers>
  std::optional<std::pair<std::size_t, std::size_t>> Top(std::vector<Holder>& holders,
                                                         Offers offers) {
    while (!heap_.empty()) {
      const auto [held, holder] = heap_.front();
      if (holders[holder].Held == held && offers(holders[holder])) return heap_.front();
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.pop_back();
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> heap_;
};

/// One choice: the addresses and their candidates, the shares of what is left, and what has
/// been chosen.
class Choosing {
 public:
  Choosing(std::span<const ShedChoice::Connection> connections, Clock::Duration now,
           std::size_t count, bool newcomer)
      : count_(count), shares_(newcomer), taken_(connections.size(), false) {
    Tally(connections, now);
  }

  std::vector<ShedChoice::Chosen> Run() {
    if (shares_.Addresses() > 0) {
      TakeLingering();
      TakeIdle();
      TakeBusy();
    } else {
      TakeOwn();
    }
    return std::move(chosen_);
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
      if (rank == Rank::PassedOver) continue;
      const auto candidate = CandidateOf(connection, rank, i, at->second);
      if (rank == Rank::Lingering) {
        lingering_.push_back(candidate);
      } else if (Idles(rank)) {
        holder.Idle.push_back(candidate);
      } else {
        holder.Busy.push_back(candidate);
      }
    }
    for (auto& holder : holders_) {
      if (!holder.Own) shares_.Add(holder.Held);
      // No address loses more than the count, so only its first are put in order.
      OrderFirst(holder.Idle, count_);
      OrderFirst(holder.Busy, count_);
    }
  }

  bool Done() const { return chosen_.size() >= count_; }

  void Take(const Candidate& candidate) {
    Holder& holder = holders_[candidate.Holder];
    const bool pastShare = !holder.Own && shares_.Past(holder.Held);
    chosen_.push_back({candidate.Index, Idles(candidate.Order), pastShare});
    taken_[candidate.Index] = true;
    if (!holder.Own) shares_.Take(holder.Held);
    --holder.Held;
  }

  /// The local network's lingering connections: closing them costs their clients nothing, as
  /// they have their answers whole.
  void TakeLingering() {
    OrderFirst(lingering_, count_);
    for (const auto& candidate : lingering_) {
      if (Done()) return;
      Take(candidate);
    }
  }

  /// What the local network's addresses hold that idles: while an address past the share of
  /// what is left has some, the holder of most gives its longest idle; else the longest idle of
  /// any goes. An address past its share holding nothing idle stands aside, not in the way.
  void TakeIdle() {
    std::vector<Candidate> longest;
    ByHeld byHeld;
    for (std::size_t h = 0; h < holders_.size(); ++h) {
      Holder& holder = holders_[h];
      if (holder.Own || holder.Idle.empty()) continue;
      longest.insert(longest.end(), holder.Idle.begin(), holder.Idle.end());
      byHeld.Push(holder.Held, h);
    }
    // Longest idle on top.
    const auto later = [](const Candidate& a, const Candidate& b) { return b < a; };
    std::make_heap(longest.begin(), longest.end(), later);
    // Whether `holder` has an idle connection left. It moves NextIdle past those already taken
    // (the longest-idle way, from `longest`), and keeps this: every connection before NextIdle
    // has been taken, so Idle[NextIdle], when there is one, is the holder's longest idle still
    // there. Each moves past a connection once, so over the whole choice it costs O(n).
    const auto hasIdle = [this](Holder& holder) {
      while (holder.NextIdle < holder.Idle.size() && taken_[holder.Idle[holder.NextIdle].Index]) {
        ++holder.NextIdle;
      }
      return holder.NextIdle < holder.Idle.size();
    };
    while (!Done()) {
      const auto top = byHeld.Top(holders_, hasIdle);
      std::optional<Candidate> next;
      if (top && shares_.Past(top->first)) {
        Holder& holder = holders_[top->second];
        next = holder.Idle[holder.NextIdle++];
      } else {
        while (!longest.empty() && taken_[longest.front().Index]) {
          std::pop_heap(longest.begin(), longest.end(), later);
          longest.pop_back();
        }
        if (longest.empty()) return;
        next = longest.front();
      }
      Take(*next);
      Holder& holder = holders_[next->Holder];
      if (hasIdle(holder)) byHeld.Push(holder.Held, next->Holder);
    }
  }

  /// Once nothing of the local network idles: addresses past the share of what is left give
  /// what does not idle, the holder of most first, down to their share. Whether an address is
  /// past it grows with what it holds, so when the holder of most that has something to give is
  /// not, none is.
  void TakeBusy() {
    ByHeld byHeld;
    for (std::size_t h = 0; h < holders_.size(); ++h) {
      if (!holders_[h].Own && !holders_[h].Busy.empty()) byHeld.Push(holders_[h].Held, h);
    }
    while (!Done()) {
      const auto top = byHeld.Top(
          holders_, [](const Holder& holder) { return holder.NextBusy < holder.Busy.size(); });
      if (!top || !shares_.Past(top->first)) return;
      Holder& holder = holders_[top->second];
      Take(holder.Busy[holder.NextBusy++]);
      if (holder.NextBusy < holder.Busy.size()) byHeld.Push(holder.Held, top->second);
    }
  }

  /// Where the local network holds none: this PC's connections, what idles first.
  void TakeOwn() {
    std::vector<Candidate> own;
    for (const auto& holder : holders_) {
      own.insert(own.end(), holder.Idle.begin(), holder.Idle.end());
      own.insert(own.end(), holder.Busy.begin(), holder.Busy.end());
    }
    OrderFirst(own, count_);
    for (const auto& candidate : own) {
      if (Done()) return;
      Take(candidate);
    }
  }

  const std::size_t count_;
  std::vector<Holder> holders_;
  /// The local network's lingering connections, of every address.
  std::vector<Candidate> lingering_;
  Shares shares_;
  /// By a connection's index in the list: chosen already.
  std::vector<bool> taken_;
  std::vector<ShedChoice::Chosen> chosen_;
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

std::ostream& operator<<(std::ostream& os, const ShedChoice::Chosen& chosen) {
  return os << "Chosen { Index = " << chosen.Index << ", IdleOnly = " << chosen.IdleOnly
            << ", PastShare = " << chosen.PastShare << " }";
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
