#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/detail/ShedChoice.hpp"
#include "support/TestSeed.hpp"

namespace aislewing::host::detail {
namespace {

using Task = ShedChoice::Task;
using Connection = ShedChoice::Connection;
using std::chrono::milliseconds;

/// The time every case is judged at.
constexpr Clock::Duration Now = std::chrono::seconds(100);

/// A connection whose task began `beganMsAgo` and last moved `movedMsAgo` before Now.
Connection Of(std::string_view address, Task what, int beganMsAgo, int movedMsAgo) {
  return {address, what, Now - milliseconds(beganMsAgo), Now - milliseconds(movedMsAgo)};
}

/// The same connection from this PC.
Connection Own(Connection connection) {
  connection.Own = true;
  return connection;
}

struct ChoiceCase {
  const char* Name;
  std::vector<Connection> Connections;
  std::size_t Count;
  std::vector<std::size_t> Expected;
};

TEST(ShedChoice, ChoosesByAddressHeldThenByWhatEachConnectionDoes) {
  const std::vector<ChoiceCase> cases = {
      {"the address holding most loses first, even a body that moves",
       {Of("a", Task::Body, 5000, 10), Of("a", Task::Body, 5000, 20),
        Of("b", Task::NextHead, 9000, 9000)},
       1,
       {1}},
      {"an address within an equal share keeps all while another holds more",
       {Of("b", Task::FirstHead, 5000, 5000), Of("a", Task::Answer, 100, 0),
        Of("a", Task::Body, 100, 0), Of("a", Task::Body, 100, 50),
        Of("c", Task::NextHead, 9000, 9000)},
       2,
       {3, 1}},
      {"within an address past its share: still (answer, idle, silent body, held back, old first "
       "head) before moving, fresh first head last, longest still first",
       {Of("a", Task::FirstHead, 50, 50), Of("a", Task::Body, 9000, 100),
        Of("a", Task::Answer, 9000, 1500), Of("a", Task::NextHead, 30, 30),
        Of("a", Task::Body, 9000, 4000), Of("a", Task::BodyHeldBack, 9000, 20),
        Of("a", Task::FirstHead, 200, 200), Of("a", Task::Answer, 9000, 900),
        Of("z", Task::NextHead, 9000, 9000)},
       7,
       {4, 2, 6, 3, 5, 7, 1}},
      {"the grace is for a new connection's first head: a kept connection's head just begun is "
       "still",
       {Of("a", Task::FirstHead, 0, 0), Of("a", Task::NextHead, 0, 0),
        Of("z", Task::NextHead, 9000, 9000), Of("y", Task::NextHead, 9000, 9000)},
       1,
       {1}},
      {"a new connection that has sent nothing is still once its grace is over, and within it goes "
       "after what is still and before what moves",
       {Of("a", Task::Body, 9000, 500), Of("a", Task::Connected, 50, 50),
        Of("a", Task::Connected, 300, 300), Of("a", Task::Body, 9000, 2000),
        Of("z", Task::NextHead, 9000, 9000), Of("a", Task::NextHead, 20, 20)},
       4,
       {3, 2, 5, 1}},
      {"new connections unread within their grace stay however many are asked for, the newest "
       "and the address holding most alike: each would be closed before it was read",
       {Of("a", Task::Unread, 300, 300), Of("a", Task::Unread, 20, 20), Of("a", Task::Unread, 0, 0),
        Of("b", Task::Unread, 99, 99), Of("c", Task::Unread, 0, 0)},
       5,
       {0}},
      {"an address past its share whose newest go by themselves soon: nothing goes now, not "
       "another address's still body, nor this PC's",
       {Of("a", Task::Unread, 0, 0), Of("a", Task::Unread, 50, 50), Of("b", Task::Body, 9000, 5000),
        Own(Of("127.0.0.1", Task::Body, 9000, 5000))},
       3,
       {}},
      {"an address past its share with nothing to give just now: a moving upload of an address "
       "within its share stays",
       {Of("a", Task::HandlerRuns, 10, 10), Of("a", Task::HandlerRuns, 20, 20),
        Of("a", Task::Unread, 0, 0), Of("a", Task::Unread, 40, 40), Of("b", Task::Body, 9000, 300)},
       16,
       {}},
      {"the share rule is no connection's veto: what else the address past its share holds goes, "
       "down to its share",
       {Of("a", Task::HandlerRuns, 10, 10), Of("a", Task::Unread, 0, 0),
        Of("a", Task::NextHead, 9000, 9000), Of("a", Task::NextHead, 500, 500),
        Of("a", Task::NextHead, 200, 200), Of("b", Task::Body, 9000, 300),
        Of("c", Task::NextHead, 9000, 9000)},
       3,
       {2, 3, 4}},
      {"a body or an answer still after exactly StillAfter, a first head after exactly HeadGrace; "
       "one address alone gives what moves after what is still",
       {Of("a", Task::Body, 2000, 999), Of("a", Task::Answer, 2000, 1000),
        Of("a", Task::FirstHead, 100, 100), Of("a", Task::Body, 2000, 1000)},
       4,
       {1, 3, 2, 0}},
      {"a lingering close goes first of all; then the addresses past their share as the choice "
       "began, the one past the share of what is left first, then alike across them; the address "
       "within its share keeps even an idle connection",
       {Of("a", Task::Lingering, 9000, 9000), Of("a", Task::Body, 100, 0),
        Of("b", Task::Body, 100, 0), Of("b", Task::NextHead, 9000, 9000),
        Of("c", Task::NextHead, 5000, 5000)},
       6,
       {0, 3, 1, 2}},
      {"connections lingering after their answers go before any other, whoever holds most, the "
       "longest lingering first; this PC's still last",
       {Of("a", Task::Body, 9000, 5000), Of("a", Task::Body, 9000, 5000),
        Of("a", Task::Body, 9000, 5000), Of("b", Task::Lingering, 200, 200),
        Of("c", Task::Lingering, 900, 900), Own(Of("127.0.0.1", Task::Lingering, 9000, 9000))},
       4,
       {4, 3, 0, 1}},
      {"a running handler is passed over: its address's next goes, and while it still holds more "
       "than its share nothing else does",
       {Of("a", Task::HandlerRuns, 9000, 9000), Of("a", Task::HandlerRuns, 50, 50),
        Of("a", Task::Body, 100, 0), Of("b", Task::Body, 9000, 5000),
        Own(Of("127.0.0.1", Task::Body, 9000, 5000))},
       4,
       {2}},
      {"an address past its share as the choice begins gives what it has, however far; no one "
       "else does, this PC neither, however many are asked for",
       {Of("a", Task::HandlerRuns, 9000, 9000), Of("a", Task::Body, 100, 0),
        Of("a", Task::NextHead, 9000, 9000), Of("b", Task::Body, 9000, 5000),
        Own(Of("127.0.0.1", Task::Body, 9000, 5000))},
       4,
       {2, 1}},
      {"an address past its share as the choice began, tied with one that was not, still gives "
       "while it is past the share of what is left; the other never does",
       {Of("a", Task::Body, 100, 0), Of("a", Task::Body, 100, 0), Of("a", Task::Body, 100, 0),
        Of("b", Task::NextHead, 9000, 9000), Of("b", Task::NextHead, 9000, 9000),
        Of("c", Task::NextHead, 9000, 9000)},
       3,
       {0, 1}},
      {"every address holding alike: what is still across them goes, longest still first, and "
       "what moves waits for a choice that finds nothing still, however many are asked for",
       {Of("a", Task::Body, 100, 0), Of("b", Task::FirstHead, 10, 10),
        Of("c", Task::NextHead, 300, 300), Of("d", Task::Answer, 9000, 2000),
        Of("e", Task::Body, 9000, 500), Of("f", Task::Unread, 0, 0),
        Of("g", Task::Connected, 20, 20)},
       7,
       {3, 2, 6}},
      {"every address holding alike and nothing still: what moves goes, longest still first, a "
       "fresh first head last",
       {Of("a", Task::Body, 100, 0), Of("b", Task::FirstHead, 10, 10),
        Of("e", Task::Body, 9000, 500), Of("f", Task::Unread, 0, 0)},
       4,
       {2, 0, 1}},
      {"addresses holding as many: the one whose next connection does least goes first; one left "
       "past the share of what is left with only what moves ends the choice",
       {Of("a", Task::Body, 100, 0), Of("a", Task::Body, 100, 0), Of("b", Task::Answer, 9000, 5000),
        Of("b", Task::Answer, 9000, 6000), Of("c", Task::Answer, 9000, 6000),
        Of("c", Task::NextHead, 9000, 9000)},
       4,
       {5, 3}},
      {"as many as there are to give where no one holds more than an equal share",
       {Of("a", Task::NextHead, 10, 10), Of("b", Task::HandlerRuns, 10, 10),
        Of("c", Task::FirstHead, 500, 500)},
       5,
       {2, 0}},
      {"a request waiting for a thread or its answer goes with what moves, longest waiting first",
       {Of("a", Task::AwaitsAnswer, 9000, 8000), Of("a", Task::Body, 9000, 100),
        Of("a", Task::AwaitsAnswer, 9000, 50), Of("a", Task::NextHead, 9000, 20),
        Of("a", Task::FirstHead, 10, 10), Of("z", Task::NextHead, 9000, 9000)},
       5,
       {3, 0, 1, 2, 4}},
      {"nothing asked, nothing chosen", {Of("a", Task::NextHead, 10, 10)}, 0, {}},
      {"this PC's connections go last, however many it holds: not in a choice that begins with "
       "the local network holding any",
       {Own(Of("127.0.0.1", Task::NextHead, 9000, 9000)),
        Own(Of("127.0.0.1", Task::Body, 9000, 5000)), Own(Of("127.0.0.1", Task::Body, 9000, 0)),
        Of("a", Task::Body, 100, 0), Of("b", Task::FirstHead, 10, 10)},
       4,
       {3, 4}},
      {"where the local network holds nothing, this PC's connections go, still first",
       {Own(Of("127.0.0.1", Task::NextHead, 9000, 9000)),
        Own(Of("127.0.0.1", Task::Body, 9000, 5000)), Own(Of("127.0.0.1", Task::Body, 9000, 0))},
       2,
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ShedChoice::Choose(c.Connections, Now, c.Count), c.Expected);
  }
}

/// Whether a connection goes by itself soon (a new connection unread within its grace, a handler
/// that runs or has run): it is passed over, counting only toward its address.
bool Soon(const Connection& connection) {
  return connection.What == Task::HandlerRuns ||
         (connection.What == Task::Unread && Now - connection.Began < ShedChoice::HeadGrace);
}

/// A connection of the local network lingering after its answer: it goes whatever the shares.
bool Free(const Connection& connection) {
  return !connection.Own && connection.What == Task::Lingering;
}

/// The local network's shares as connections go, counted plainly: what each address holds now,
/// and what they all hold.
class Holdings {
 public:
  explicit Holdings(const std::vector<Connection>& connections) {
    for (const auto& connection : connections) {
      ++held_[connection.Address];
      own_[connection.Address] = connection.Own;
    }
    for (const auto& [address, number] : held_) {
      if (own_[address]) continue;
      lanHeld_ += number;
      ++lanAddresses_;
    }
    for (const auto& [address, number] : held_) {
      if (PastShare(address)) pastAtStart_.insert(address);
    }
    lanAtStart_ = std::any_of(held_.begin(), held_.end(),
                              [&](const auto& entry) { return !own_[entry.first]; });
  }

  void Take(const Connection& connection) {
    if (!own_[connection.Address]) {
      --lanHeld_;
      if (held_[connection.Address] == 1) --lanAddresses_;
    }
    --held_[connection.Address];
  }
  int Held(std::string_view address) const { return held_.at(address); }
  bool PastShare(std::string_view address) const {
    return !own_.at(address) && held_.at(address) * lanAddresses_ > lanHeld_;
  }
  bool AnyPastShare() const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const auto& entry) { return PastShare(entry.first); });
  }
  bool PastAtStart(std::string_view address) const { return pastAtStart_.count(address) > 0; }

  /// Whether `connection` may go now: it is not passed over and it is free, or this PC's with the
  /// local network holding none as the choice began, or the local network's where its address was
  /// past its share as the choice began (or none was) and no address holds more than an equal
  /// share of what is left while its own does not.
  bool MayGo(const Connection& connection) const {
    if (Soon(connection)) return false;
    if (Free(connection)) return true;
    if (connection.Own) return !lanAtStart_;
    if (!pastAtStart_.empty() && !PastAtStart(connection.Address)) return false;
    return !AnyPastShare() || PastShare(connection.Address);
  }

 private:
  std::map<std::string_view, int> held_;
  std::map<std::string_view, bool> own_;
  int lanHeld_ = 0;
  int lanAddresses_ = 0;
  std::set<std::string_view> pastAtStart_;
  bool lanAtStart_ = false;
};

/// What a connection does, plainly: 0 still (or lingering), 1 a new connection that has sent
/// nothing within its grace, 2 moving, 3 a first head within its grace.
int Doing(const Connection& connection) {
  const bool inGrace = Now - connection.Began < ShedChoice::HeadGrace;
  if (connection.What == Task::Connected) return inGrace ? 1 : 0;
  if (connection.What == Task::FirstHead) return inGrace ? 3 : 0;
  if (connection.What == Task::Body || connection.What == Task::Answer) {
    return Now - connection.Moved < ShedChoice::StillAfter ? 2 : 0;
  }
  return connection.What == Task::AwaitsAnswer ? 2 : 0;
}

/// Whether several addresses of the local network held connections as the choice began, none
/// past its share: they all held as many.
bool Alike(const std::vector<Connection>& connections, const Holdings& holdings) {
  std::set<std::string_view> lan;
  for (const auto& connection : connections) {
    if (holdings.PastAtStart(connection.Address)) return false;
    if (!connection.Own) lan.insert(connection.Address);
  }
  return lan.size() > 1;
}

/// Whether `connection` moves (or is a first head within its grace) and waits: the addresses were
/// alike as the choice began, and the choice took something that did not move.
bool Waits(const Connection& connection, bool alike, bool tookStill) {
  return alike && tookStill && !connection.Own && Doing(connection) >= 2;
}

/// The rules written plainly: each time, of every connection that may go now (Holdings::MayGo),
/// the first by whether it is free (first), this PC's (last), its address past its share as the
/// choice began (first), how many its address holds now (most first), what it does, how long it
/// has been still, its place in the list goes, unless it waits (Waits); when none may, or the
/// first waits, nothing more goes.
std::vector<std::size_t> Model(const std::vector<Connection>& connections, std::size_t count) {
  Holdings holdings(connections);
  const bool alike = Alike(connections, holdings);
  bool tookStill = false;
  std::vector<bool> gone(connections.size(), false);
  std::vector<std::size_t> chosen;
  const auto weight = [&](std::size_t i) {
    const auto& connection = connections[i];
    return std::make_tuple(!Free(connection), connection.Own,
                           !holdings.PastAtStart(connection.Address),
                           -holdings.Held(connection.Address), Doing(connection), connection.Moved,
                           i);
  };
  while (chosen.size() < count) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (gone[i] || !holdings.MayGo(connections[i])) continue;
      if (!best || weight(i) < weight(*best)) best = i;
    }
    if (!best || Waits(connections[*best], alike, tookStill)) break;
    gone[*best] = true;
    holdings.Take(connections[*best]);
    tookStill = tookStill || Doing(connections[*best]) < 2;
    chosen.push_back(*best);
  }
  return chosen;
}

TEST(ShedChoice, AgreesWithASimpleModelKeepsEqualSharesAndStopsOnlyWhenNoneMayGo) {
  const unsigned seed = test::TestSeed("ShedChoice");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> addresses = {"10.0.0.1", "10.0.0.2", "10.0.0.3",
                                              "10.0.0.4", "fd00::1",  "127.0.0.1"};
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  for (int run = 0; run < 3000; ++run) {
    std::vector<Connection> connections(static_cast<std::size_t>(pick(0, 40)));
    const int spread = pick(1, static_cast<int>(addresses.size()));
    for (auto& connection : connections) {
      connection.Address = addresses[static_cast<std::size_t>(pick(0, spread - 1))];
      connection.Own = connection.Address == "127.0.0.1";
      connection.What = static_cast<Task>(pick(0, static_cast<int>(Task::Lingering)));
      // Times on a coarse grid around the thresholds, so that ties and edges come up.
      const int began = 50 * pick(0, 60);
      connection.Began = Now - milliseconds(began);
      connection.Moved = Now - milliseconds(std::min(began, 50 * pick(0, 60)));
    }
    const auto count = static_cast<std::size_t>(pick(0, 24));
    const auto chosen = ShedChoice::Choose(connections, Now, count);
    ASSERT_EQ(chosen, Model(connections, count)) << "run " << run;

    // Checked on their own, as the choice goes: nothing passed over goes; this PC loses one only
    // when the local network held none as the choice began; when an address was past its share
    // as the choice began, only such addresses lose any but a free connection; no address loses
    // one while another holds more than an equal share of what is left and it does not; and
    // where several addresses held alike, nothing that moves goes after something still.
    Holdings holdings(connections);
    bool flooded = false;
    bool lanAtStart = false;
    for (const auto& connection : connections) {
      flooded = flooded || holdings.PastAtStart(connection.Address);
      lanAtStart = lanAtStart || !connection.Own;
    }
    const bool alike = Alike(connections, holdings);
    std::vector<bool> gone(connections.size(), false);
    bool tookStill = false;
    for (const std::size_t i : chosen) {
      const auto& loser = connections[i];
      ASSERT_FALSE(Waits(loser, alike, tookStill))
          << "run " << run << ": " << loser << " went after something still in the same choice";
      tookStill = tookStill || Doing(loser) < 2;
      ASSERT_FALSE(Soon(loser)) << "run " << run << ": " << loser;
      ASSERT_FALSE(loser.Own && lanAtStart)
          << "run " << run << ": " << loser << " went, and the local network held some";
      if (!Free(loser) && !loser.Own) {
        ASSERT_TRUE(!flooded || holdings.PastAtStart(loser.Address))
            << "run " << run << ": " << loser << " went, within its share as the choice began";
        ASSERT_TRUE(holdings.PastShare(loser.Address) || !holdings.AnyPastShare())
            << "run " << run << ": " << loser << " went while another held more than its share";
      }
      gone[i] = true;
      holdings.Take(loser);
    }
    // And a choice that closes fewer than asked could close no more without breaking them.
    if (chosen.size() < count) {
      for (std::size_t i = 0; i < connections.size(); ++i) {
        ASSERT_FALSE(!gone[i] && holdings.MayGo(connections[i]) &&
                     !Waits(connections[i], alike, tookStill))
            << "run " << run << ": the choice stopped at " << chosen.size() << " of " << count
            << ", and " << connections[i] << " could still go";
      }
    }
  }
}

}  // namespace
}  // namespace aislewing::host::detail
