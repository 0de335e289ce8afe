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
      {"within an address: still (answer, idle, silent body, held back, old first head) before "
       "moving, fresh first head last, longest still first",
       {Of("a", Task::FirstHead, 50, 50), Of("a", Task::Body, 9000, 100),
        Of("a", Task::Answer, 9000, 1500), Of("a", Task::NextHead, 30, 30),
        Of("a", Task::Body, 9000, 4000), Of("a", Task::BodyHeldBack, 9000, 20),
        Of("a", Task::FirstHead, 200, 200), Of("a", Task::Answer, 9000, 900)},
       8,
       {4, 2, 6, 3, 5, 7, 1, 0}},
      {"the grace is for a new connection's first head: a kept connection's head just begun is "
       "still",
       {Of("a", Task::FirstHead, 0, 0), Of("a", Task::NextHead, 0, 0)},
       2,
       {1, 0}},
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
      {"a body or an answer still after exactly StillAfter, a first head after exactly HeadGrace",
       {Of("a", Task::Body, 2000, 999), Of("a", Task::Answer, 2000, 1000),
        Of("a", Task::FirstHead, 100, 100), Of("a", Task::Body, 2000, 1000)},
       4,
       {1, 3, 2, 0}},
      {"websockets stay but count toward their address, whose lingering close goes first; then "
       "it is down to its share, and no one else loses in the same choice",
       {Of("a", Task::WebSocket, 9000, 9000), Of("a", Task::Closing, 9000, 9000),
        Of("a", Task::Body, 100, 0), Of("b", Task::NextHead, 9000, 9000),
        Of("b", Task::NextHead, 9000, 9000)},
       6,
       {1}},
      {"where no one holds more than an equal share, a lingering close goes first, then the one "
       "holding most",
       {Of("a", Task::WebSocket, 9000, 9000), Of("a", Task::Closing, 9000, 9000),
        Of("b", Task::NextHead, 9000, 9000), Of("b", Task::Body, 100, 0)},
       6,
       {1, 2, 3}},
      {"connections lingering after their answers go before any other, whoever holds most, the "
       "longest lingering first; this PC's still last",
       {Of("a", Task::Body, 9000, 5000), Of("a", Task::Body, 9000, 5000),
        Of("a", Task::Body, 9000, 5000), Of("b", Task::Closing, 200, 200),
        Of("c", Task::Closing, 900, 900), Own(Of("127.0.0.1", Task::Closing, 9000, 9000))},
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
      {"websockets count toward their address's share: past it with nothing else to give, "
       "nothing goes from an address holding no more than its share",
       {Of("a", Task::WebSocket, 0, 0), Of("a", Task::WebSocket, 0, 0),
        Of("a", Task::HandlerRuns, 0, 0), Of("b", Task::Body, 0, 0), Of("b", Task::Body, 0, 0),
        Of("c", Task::NextHead, 9000, 9000)},
       1,
       {}},
      {"an address past its share by its websockets alone stops nothing: the next holding most "
       "loses one",
       {Of("a", Task::WebSocket, 0, 0), Of("a", Task::WebSocket, 0, 0),
        Of("a", Task::WebSocket, 0, 0), Of("b", Task::Body, 0, 0), Of("b", Task::Body, 0, 0),
        Of("c", Task::NextHead, 9000, 9000)},
       1,
       {3}},
      {"no address past an equal share: the one holding most loses first, until the share, "
       "counted as connections go, leaves another past it",
       {Of("a", Task::WebSocket, 0, 0), Of("a", Task::HandlerRuns, 0, 0), Of("b", Task::Body, 0, 0),
        Of("b", Task::Body, 3000, 3000), Of("c", Task::NextHead, 50, 50),
        Of("c", Task::Answer, 9000, 1500)},
       4,
       {3, 5}},
      {"addresses holding as many: the one whose next connection does least goes first",
       {Of("a", Task::Body, 100, 0), Of("a", Task::Body, 100, 0), Of("b", Task::Answer, 9000, 5000),
        Of("b", Task::Answer, 9000, 6000), Of("c", Task::Answer, 9000, 6000),
        Of("c", Task::NextHead, 9000, 9000)},
       4,
       {5, 3, 0, 4}},
      {"as many as there are to give where no one holds more than an equal share",
       {Of("a", Task::NextHead, 10, 10), Of("b", Task::HandlerRuns, 10, 10),
        Of("c", Task::FirstHead, 500, 500)},
       5,
       {2, 0}},
      {"a request waiting for a thread or its answer goes with what moves, longest waiting first",
       {Of("a", Task::AwaitsAnswer, 9000, 8000), Of("a", Task::Body, 9000, 100),
        Of("a", Task::AwaitsAnswer, 9000, 50), Of("a", Task::NextHead, 9000, 20),
        Of("a", Task::FirstHead, 10, 10)},
       5,
       {3, 0, 1, 2, 4}},
      {"nothing asked, nothing chosen", {Of("a", Task::NextHead, 10, 10)}, 0, {}},
      {"this PC's connections go last, however many it holds: not in a choice that begins with "
       "the local network holding more than websockets",
       {Own(Of("127.0.0.1", Task::NextHead, 9000, 9000)),
        Own(Of("127.0.0.1", Task::Body, 9000, 5000)), Own(Of("127.0.0.1", Task::Body, 9000, 0)),
        Of("a", Task::Body, 100, 0), Of("b", Task::FirstHead, 10, 10)},
       4,
       {3, 4}},
      {"where the local network holds websockets alone, this PC's connections go, still first",
       {Own(Of("127.0.0.1", Task::NextHead, 9000, 9000)),
        Own(Of("127.0.0.1", Task::Body, 9000, 5000)), Own(Of("127.0.0.1", Task::Body, 9000, 0)),
        Of("a", Task::WebSocket, 100, 0), Of("a", Task::WebSocket, 10, 10)},
       2,
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ShedChoice::Choose(c.Connections, Now, c.Count), c.Expected);
  }
}

/// Whether a connection doing `what` stays for good, counting only toward its address.
bool Kept(Task what) {
  return what == Task::WebSocket;
}

/// Whether a connection goes by itself soon (a new connection unread within its grace, a handler
/// that runs or has run): it is passed over, counting only toward its address.
bool Soon(const Connection& connection) {
  return connection.What == Task::HandlerRuns ||
         (connection.What == Task::Unread && Now - connection.Began < ShedChoice::HeadGrace);
}

/// The rules written plainly: each time, every connection that may go is weighed by whether it
/// is this PC's (which goes last), whether it lingers after its answer (which goes first), how
/// many its address holds now, then by what it does, then by how long it has been still, then by
/// its place in the list; the first of them goes, unless (but for a lingering one of the local
/// network's) some address of the local network with a connection besides websockets held more
/// than an equal share as the choice began and the first's address did not, or one holds more
/// than an equal share of what is left and the first's does not, or the first is this PC's and
/// the local network held more than websockets as the choice began: then nothing more goes.
std::vector<std::size_t> Model(const std::vector<Connection>& connections, std::size_t count) {
  std::map<std::string_view, int> held;
  std::map<std::string_view, int> plain;
  std::map<std::string_view, bool> own;
  for (const auto& connection : connections) {
    ++held[connection.Address];
    if (connection.What != Task::WebSocket) ++plain[connection.Address];
    own[connection.Address] = connection.Own;
  }
  const auto pastShare = [&](std::string_view address) {
    int lanHeld = 0;
    int lanAddresses = 0;
    for (const auto& [other, number] : held) {
      if (own[other] || number == 0) continue;
      lanHeld += number;
      ++lanAddresses;
    }
    return !own[address] && held[address] * lanAddresses > lanHeld;
  };
  const auto doing = [](const Connection& connection) {
    // 0 still (or lingering), 1 moving, 2 a first head within its grace.
    if (connection.What == Task::FirstHead) {
      return Now - connection.Began < ShedChoice::HeadGrace ? 2 : 0;
    }
    if (connection.What == Task::Body || connection.What == Task::Answer) {
      return Now - connection.Moved < ShedChoice::StillAfter ? 1 : 0;
    }
    return connection.What == Task::AwaitsAnswer ? 1 : 0;
  };
  const auto anyPast = [&] {
    return std::any_of(held.begin(), held.end(), [&](const auto& entry) {
      return plain[entry.first] > 0 && pastShare(entry.first);
    });
  };
  // The addresses past their share as the choice began: when one of them has more than
  // websockets, only they give in it.
  std::set<std::string_view> pastAtStart;
  for (const auto& [address, number] : held) {
    if (pastShare(address)) pastAtStart.insert(address);
  }
  const bool flooded = anyPast();
  const bool lanHoldsMore = std::any_of(plain.begin(), plain.end(), [&](const auto& entry) {
    return !own[entry.first] && entry.second > 0;
  });
  std::vector<bool> gone(connections.size(), false);
  std::vector<std::size_t> chosen;
  while (chosen.size() < count) {
    std::optional<std::size_t> best;
    const auto weight = [&](std::size_t i) {
      const auto& connection = connections[i];
      return std::make_tuple(connection.Own, connection.What != Task::Closing,
                             -held[connection.Address], doing(connection), connection.Moved, i);
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (gone[i] || Kept(connections[i].What) || Soon(connections[i])) continue;
      if (!best || weight(i) < weight(*best)) best = i;
    }
    if (!best) break;
    const auto& first = connections[*best];
    const bool free = !first.Own && first.What == Task::Closing;
    const bool within = first.Own ? lanHoldsMore
                                  : (flooded && pastAtStart.count(first.Address) == 0) ||
                                        (anyPast() && !pastShare(first.Address));
    if (!free && within) break;
    gone[*best] = true;
    --held[first.Address];
    --plain[first.Address];
    chosen.push_back(*best);
  }
  return chosen;
}

TEST(ShedChoice, AgreesWithASimpleModelAndKeepsEqualSharesOnRandomConnections) {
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
      connection.What = static_cast<Task>(pick(0, static_cast<int>(Task::WebSocket)));
      // Times on a coarse grid around the thresholds, so that ties and edges come up.
      const int began = 50 * pick(0, 60);
      connection.Began = Now - milliseconds(began);
      connection.Moved = Now - milliseconds(std::min(began, 50 * pick(0, 60)));
    }
    const auto count = static_cast<std::size_t>(pick(0, 24));
    const auto chosen = ShedChoice::Choose(connections, Now, count);
    ASSERT_EQ(chosen, Model(connections, count)) << "run " << run;

    // Checked on their own: nothing kept or going by itself soon goes; this PC loses one only
    // when no other address has any left to give; and, but for a connection lingering after its
    // answer, no connection goes from an address holding no more than an equal share while an
    // address past it has a connection besides websockets: when one is past the share as the
    // choice begins, only addresses still past that share lose any.
    std::map<std::string_view, int> held;
    std::map<std::string_view, int> plain;
    for (const auto& connection : connections) {
      ++held[connection.Address];
      if (connection.What != Task::WebSocket) ++plain[connection.Address];
    }
    const auto lan = [&](std::string_view address) { return address != "127.0.0.1"; };
    const auto pastShare = [&](std::string_view address) {
      int lanHeld = 0;
      int lanAddresses = 0;
      for (const auto& [other, number] : held) {
        if (!lan(other) || number == 0) continue;
        lanHeld += number;
        ++lanAddresses;
      }
      return lan(address) && held[address] * lanAddresses > lanHeld;
    };
    std::set<std::string_view> pastAtStart;
    bool flooded = false;
    for (const auto& [address, number] : held) {
      if (!pastShare(address)) continue;
      pastAtStart.insert(address);
      flooded = flooded || plain[address] > 0;
    }
    std::vector<bool> gone(connections.size(), false);
    for (const std::size_t i : chosen) {
      const auto& loser = connections[i];
      ASSERT_TRUE(!Kept(loser.What) && !Soon(loser)) << loser;
      const bool free = !loser.Own && loser.What == Task::Closing;
      ASSERT_TRUE(free || loser.Own || !flooded || pastAtStart.count(loser.Address) > 0)
          << "run " << run << ": " << loser << " went, within its share as the choice began";
      for (const auto& connection : connections) {
        ASSERT_FALSE(loser.Own && lan(connection.Address) && connection.What != Task::WebSocket)
            << "run " << run << ": " << loser << " went, and the choice began with " << connection;
      }
      for (std::size_t j = 0; j < connections.size() && loser.Own; ++j) {
        ASSERT_FALSE(!connections[j].Own && !gone[j] && !Kept(connections[j].What) &&
                     !Soon(connections[j]))
            << "run " << run << ": " << loser << " went before " << connections[j];
      }
      if (!pastShare(loser.Address) && (loser.Own || loser.What != Task::Closing)) {
        for (const auto& [address, number] : held) {
          ASSERT_FALSE(plain[address] > 0 && pastShare(address))
              << "run " << run << ": " << loser << " went while " << address << " held " << number;
        }
      }
      gone[i] = true;
      --held[connections[i].Address];
      --plain[connections[i].Address];
    }
  }
}

}  // namespace
}  // namespace aislewing::host::detail
