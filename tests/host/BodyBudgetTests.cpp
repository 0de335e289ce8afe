#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/detail/BodyBudget.hpp"
#include "host/detail/ChunkFramingBound.hpp"
#include "support/TestSeed.hpp"

namespace aislewing::host::detail {
namespace {

using Grant = BodyBudget::Grant;

/// A connection of one address: its holder, and how its waits ended.
struct Body {
  Body(BodyBudget& budget, std::string address)
      : Address(address), Room(std::make_unique<BodyBudget::Holder>(budget, std::move(address))) {}

  /// Asks for `bytes` more.
  Grant Grow(std::size_t bytes) {
    Asked = bytes;
    return Room->Grow(bytes, [this](bool taken) { ++(taken ? Taken : GivenUp); });
  }

  std::string Address;
  std::unique_ptr<BodyBudget::Holder> Room;
  std::size_t Asked = 0;
  int Taken = 0;    ///< waits that ended with the room
  int GivenUp = 0;  ///< waits that ended with the body given up
};

TEST(BodyBudget, RoomGrowsWithWhatABodyHoldsAndAnAddressHoldingMuchLeavesTheReserve) {
  // The reserve: 12, for addresses that would hold no more than an equal share with one more.
  BodyBudget budget(100);
  Body a1(budget, "a");
  Body a2(budget, "a");
  Body b(budget, "b");
  // A body grows read by read; alone, "a" may hold 88.
  EXPECT_EQ(a1.Grow(10), Grant::Taken);
  EXPECT_EQ(a1.Grow(50), Grant::Taken);
  EXPECT_EQ(a1.Room->Held(), 60u);
  EXPECT_EQ(a2.Grow(20), Grant::Taken);
  // 10 more would leave less than the reserve free: "a" waits, its room kept.
  EXPECT_EQ(a2.Grow(10), Grant::Waits);
  EXPECT_TRUE(a2.Room->Waiting());
  EXPECT_EQ(budget.Used(), 80u);
  // "b" holds little and may use the reserve.
  EXPECT_EQ(b.Grow(12), Grant::Taken);
  a1.Room->Release();
  EXPECT_EQ(a2.Taken, 1);
  EXPECT_EQ(a2.Room->Held(), 30u);
  EXPECT_EQ(budget.Used(), 42u);
  // Releasing again, or what one never held, changes nothing; then all of it is free again.
  a1.Room->Release();
  a2.Room->Release();
  b.Room->Release();
  b.Room->Release();
  EXPECT_EQ(budget.Used(), 0u);
  // The largest body leaves the reserve too.
  EXPECT_EQ(budget.MaxBody(), 88u);
  EXPECT_EQ(a1.Grow(88), Grant::Taken);
}

TEST(BodyBudget, CallbacksDroppedAtStopLetTheirConnectionsGoAndTheirWaitsEnd) {
  // A connection's wait holds the connection through its callback, and the connection holds the
  // holder: dropping the callbacks lets each connection go, and with it the wait and its room,
  // though none was called.
  struct Connection {
    explicit Connection(BodyBudget& budget, std::string address)
        : Room(budget, std::move(address)) {}
    BodyBudget::Holder Room;
    bool Called = false;
  };
  BodyBudget budget(100);
  Body holding(budget, "a");
  ASSERT_EQ(holding.Grow(80), Grant::Taken);
  std::vector<std::weak_ptr<Connection>> waiting;
  for (const char* address : {"b", "c"}) {
    auto connection = std::make_shared<Connection>(budget, address);
    ASSERT_EQ(connection->Room.Grow(10, [connection](bool) { connection->Called = true; }),
              Grant::Taken);
    ASSERT_EQ(connection->Room.Grow(20, [connection](bool) { connection->Called = true; }),
              Grant::Waits);
    waiting.push_back(connection);
  }
  EXPECT_EQ(budget.Used(), 100u);
  budget.DropWaitCallbacks();
  for (const auto& connection : waiting) EXPECT_TRUE(connection.expired());
  EXPECT_EQ(budget.Used(), 80u);
  // Room that comes later finds no wait to serve, nor any callback to call.
  holding.Room->Release();
  EXPECT_EQ(budget.Used(), 0u);
}

TEST(BodyBudget, AsksWithinTheirShareGoFirstLeastHoldingFirstAndSmallAsksNeverOvertakeALargeOne) {
  {
    BodyBudget budget(100);
    Body a1(budget, "a");
    Body a2(budget, "a");
    Body a3(budget, "a");
    Body b(budget, "b");
    Body c(budget, "c");
    EXPECT_EQ(a1.Grow(40), Grant::Taken);
    EXPECT_EQ(b.Grow(10), Grant::Taken);
    // 75 is past the share of two, but the room is there and nobody waits.
    EXPECT_EQ(a2.Grow(35), Grant::Taken);
    // "c", within its share of three, waits for 30; a new body of "a", past its share, waits
    // behind it.
    EXPECT_EQ(c.Grow(30), Grant::Waits);
    EXPECT_EQ(a3.Grow(1), Grant::Waits);
    b.Room->Release();
    EXPECT_EQ(c.Taken + a3.Taken, 0);  // 25 are left: "c" first, and its 30 do not fit
    a1.Room->Release();
    EXPECT_EQ(c.Taken, 1);
    EXPECT_EQ(a3.Taken, 1);
  }
  {
    BodyBudget budget(100);
    Body a(budget, "a");
    Body b(budget, "b");
    Body c(budget, "c");
    EXPECT_EQ(a.Grow(88), Grant::Taken);
    EXPECT_EQ(b.Grow(12), Grant::Taken);
    EXPECT_EQ(c.Grow(1), Grant::Waits);
    // "b" asks again: it holds more than "c" and asked later, so it waits behind it.
    EXPECT_EQ(b.Grow(10), Grant::Waits);
    a.Room->Release();
    EXPECT_EQ(c.Taken, 1);
    EXPECT_EQ(b.Taken, 1);
  }
}

TEST(BodyBudget, RoomHeldWithoutProgressIsGivenUpToAnAskWithinItsShareOrWhenNothingCanMove) {
  // An address past its share with a body waiting to grow gives it up for an ask within its
  // share; a body that moves (not waiting) is never given up.
  {
    BodyBudget budget(100);
    Body moving(budget, "a");
    Body heldBack(budget, "a");
    Body newer(budget, "a");
    Body other(budget, "b");
    EXPECT_EQ(moving.Grow(40), Grant::Taken);
    EXPECT_EQ(heldBack.Grow(30), Grant::Taken);
    EXPECT_EQ(newer.Grow(10), Grant::Taken);
    EXPECT_EQ(heldBack.Grow(20), Grant::Waits);  // the reserve
    EXPECT_EQ(newer.Grow(20), Grant::Waits);
    // "b" holds nothing and asks 40: "a" holds 80, past its share of two; its newest waiting
    // body goes first, then the next, until the ask fits.
    EXPECT_EQ(other.Grow(40), Grant::Taken);
    EXPECT_EQ(newer.GivenUp, 1);
    EXPECT_EQ(heldBack.GivenUp, 1);
    EXPECT_FALSE(newer.Room->Waiting());
    EXPECT_EQ(newer.Room->Held(), 0u);
    EXPECT_EQ(moving.Room->Held(), 40u);
    EXPECT_EQ(budget.Used(), 80u);
    // An ask past its share takes no room from anyone.
    Body more(budget, "b");
    EXPECT_EQ(more.Grow(8), Grant::Taken);
    EXPECT_EQ(more.Grow(20), Grant::Waits);
    EXPECT_EQ(moving.GivenUp + more.GivenUp, 0);
  }
  // Every body holding room waits to grow: nothing would ever be given back, so the address
  // holding most gives up its newest; the asker itself when that is it.
  {
    BodyBudget budget(100);
    Body a1(budget, "a");
    Body a2(budget, "a");
    Body b(budget, "b");
    EXPECT_EQ(a1.Grow(30), Grant::Taken);
    EXPECT_EQ(b.Grow(30), Grant::Taken);
    EXPECT_EQ(a2.Grow(20), Grant::Taken);
    EXPECT_EQ(b.Grow(20), Grant::Waits);   // nothing waits to give it room; a1 and a2 move
    EXPECT_EQ(a1.Grow(20), Grant::Waits);  // behind "b"; a2 still moves
    EXPECT_EQ(a2.Grow(20), Grant::GivenUp);
    EXPECT_EQ(a2.Room->Held(), 0u);
    // a2's 20 went: "a" (30) and "b" (30) are within the share of two, the older ask first.
    EXPECT_EQ(b.Taken, 1);
    EXPECT_EQ(a1.Taken, 0);
    EXPECT_EQ(a1.GivenUp, 0);
  }
}

TEST(BodyBudget, AWaitThatEndsBeforeItsRoomComesIsNeverCalledAndHoldsNothing) {
  BodyBudget budget(16);
  Body full(budget, "a");
  EXPECT_EQ(full.Grow(14), Grant::Taken);
  Body leaves(budget, "b");
  EXPECT_EQ(leaves.Grow(5), Grant::Waits);
  leaves.Room->Release();
  EXPECT_FALSE(leaves.Room->Waiting());
  {
    Body gone(budget, "c");
    EXPECT_EQ(gone.Grow(5), Grant::Waits);
  }  // its holder went while it waited
  full.Room->Release();
  EXPECT_EQ(leaves.Taken + leaves.GivenUp, 0);
  EXPECT_EQ(budget.Used(), 0u);
}

/// The rules of the body budget, kept plainly: what each body holds and asks, and when it asked.
class BudgetModel {
 public:
  BudgetModel(std::size_t capacity, std::vector<std::string> addresses)
      : capacity_(capacity),
        addresses_(std::move(addresses)),
        held_(addresses_.size()),
        asked_(addresses_.size()),
        order_(addresses_.size()),
        waiting_(addresses_.size()) {}

  struct Ended {
    std::size_t Body;
    bool Taken;
  };

  /// Body `i` asks for `bytes` more; the waits that end, in order.
  std::vector<Ended> Grow(std::size_t i, std::size_t bytes) {
    asked_[i] = std::min(bytes, capacity_ - held_[i]);
    if (asked_[i] == 0) return {{i, true}};
    waiting_[i] = true;
    order_[i] = ++orders_;
    return Serve();
  }
  std::vector<Ended> Release(std::size_t i) {
    held_[i] = 0;
    waiting_[i] = false;
    return Serve();
  }
  std::vector<Ended> Keep(std::size_t i, std::size_t bytes) {
    held_[i] = std::min(held_[i], bytes);
    return Serve();
  }
  std::size_t Held(std::size_t i) const { return held_[i]; }
  bool Waiting(std::size_t i) const { return waiting_[i]; }
  std::size_t Used() const {
    std::size_t used = 0;
    for (const auto held : held_) used += held;
    return used;
  }

 private:
  std::size_t HeldBy(const std::string& address) const {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (addresses_[i] == address) sum += held_[i];
    }
    return sum;
  }
  std::size_t Present() const {
    std::set<std::string> present;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (held_[i] > 0 || waiting_[i]) present.insert(addresses_[i]);
    }
    return present.size();
  }
  bool WithinShare(std::size_t i) const {
    return (HeldBy(addresses_[i]) + asked_[i]) * Present() <= capacity_;
  }
  std::vector<Ended> Serve() {
    std::vector<Ended> ended;
    while (true) {
      std::optional<std::size_t> next;
      std::tuple<bool, std::size_t, std::uint64_t> nextKey;
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if (!waiting_[i]) continue;
        const std::tuple<bool, std::size_t, std::uint64_t> key{!WithinShare(i),
                                                               HeldBy(addresses_[i]), order_[i]};
        if (!next || key < nextKey) {
          next = i;
          nextKey = key;
        }
      }
      if (!next) return ended;
      const std::size_t after = HeldBy(addresses_[*next]) + asked_[*next];
      const std::size_t reserve = after * (Present() + 1) > capacity_ ? capacity_ / 8 : 0;
      if (Used() + asked_[*next] + reserve <= capacity_) {
        held_[*next] += asked_[*next];
        waiting_[*next] = false;
        ended.push_back({*next, true});
        continue;
      }
      // A body waiting with room is given up when nothing can move, or for an ask within its
      // share, from another address past its own: the address holding most, its newest.
      bool moves = false;
      for (std::size_t i = 0; i < held_.size(); ++i)
        moves = moves || (held_[i] > 0 && !waiting_[i]);
      const bool within = WithinShare(*next);
      std::optional<std::size_t> victim;
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if (!waiting_[i] || held_[i] == 0) continue;
        const std::size_t holds = HeldBy(addresses_[i]);
        if (moves &&
            (!within || addresses_[i] == addresses_[*next] || holds * Present() <= capacity_)) {
          continue;
        }
        if (!victim || std::tuple(holds, order_[i]) >
                           std::tuple(HeldBy(addresses_[*victim]), order_[*victim])) {
          victim = i;
        }
      }
      if (!victim) return ended;
      held_[*victim] = 0;
      waiting_[*victim] = false;
      ended.push_back({*victim, false});
    }
  }

  const std::size_t capacity_;
  const std::vector<std::string> addresses_;
  std::vector<std::size_t> held_;
  std::vector<std::size_t> asked_;
  std::vector<std::uint64_t> order_;
  std::vector<bool> waiting_;
  std::uint64_t orders_ = 0;
};

// Random bodies of a few addresses, on the local network's budget and apart on this PC's, checked
// after every step against the rules: the room held never passes the budget, every wait ends
// exactly once as the model says (taken, or given up) and never after its body left, and nothing
// could still be served or given up. Bodies trickle (many small asks), burst (few large ones) or
// stall (they hold their room and ask nothing for a long while, until they are done or cut); this
// PC's bodies are never held back by what the local network's hold.
TEST(BodyBudget, RandomBodiesThatTrickleBurstOrStallKeepTheRules) {
  std::mt19937 random(test::TestSeed("BodyBudget"));
  constexpr std::size_t Capacity = 1000;
  const std::vector<std::string> lan{"a", "a", "a", "a", "b", "b", "b", "c",
                                     "c", "d", "e", "f", "a", "b", "c", "g"};
  const std::vector<std::string> own{"pc", "pc", "pc", "pc"};
  /// One budget with its bodies, and what the model says of them.
  struct Side {
    explicit Side(const std::vector<std::string>& addresses)
        : Budget(Capacity),
          Model(Capacity, addresses),
          Taken(addresses.size()),
          GivenUp(addresses.size()) {
      for (const auto& address : addresses) {
        Bodies.push_back(std::make_unique<Body>(Budget, address));
      }
    }
    BodyBudget Budget;
    BudgetModel Model;
    std::vector<std::unique_ptr<Body>> Bodies;
    std::vector<int> Taken;
    std::vector<int> GivenUp;
  };
  std::vector<std::unique_ptr<Side>> sides;
  sides.push_back(std::make_unique<Side>(lan));
  sides.push_back(std::make_unique<Side>(own));
  // How each body behaves, chosen anew when it starts: trickling, bursting or stalled.
  enum class Kind { Trickle, Burst, Stall };
  std::vector<std::vector<Kind>> kinds{std::vector<Kind>(lan.size()),
                                       std::vector<Kind>(own.size())};

  for (int step = 0; step < 12000; ++step) {
    // Mostly the local network; this PC now and then.
    const std::size_t s = random() % 5 == 0 ? 1 : 0;
    auto& side = *sides[s];
    const std::size_t i = random() % side.Bodies.size();
    auto& body = *side.Bodies[i];
    std::vector<BudgetModel::Ended> ended;
    if (side.Model.Waiting(i)) {
      // A body held back may only leave (its client goes, or it is shed), and seldom does.
      if (random() % 8 != 0) continue;
      body.Room->Release();
      ended = side.Model.Release(i);
    } else {
      if (side.Model.Held(i) == 0) kinds[s][i] = static_cast<Kind>(random() % 3);
      const bool done = random() % (kinds[s][i] == Kind::Trickle ? 16 : 8) == 0;
      if (kinds[s][i] == Kind::Stall && random() % 8 != 0) continue;  // holds, and asks nothing
      if (done && side.Model.Held(i) > 0) {
        // Done: its memory goes, or it was read whole and keeps its text, giving its reads'
        // room back while it is handled.
        if (random() % 3 == 0) {
          const std::size_t kept = side.Model.Held(i) * 3 / 4;
          body.Room->Keep(kept);
          ended = side.Model.Keep(i, kept);
        } else {
          body.Room->Release();
          ended = side.Model.Release(i);
        }
      } else {
        const std::size_t bytes =
            kinds[s][i] == Kind::Trickle ? 1 + random() % 8 : 1 + random() % 300;
        const Grant grant = body.Grow(bytes);
        ended = side.Model.Grow(i, bytes);
        // The asker's own end of its ask is the grant, not a callback.
        const auto asker = std::find_if(ended.begin(), ended.end(),
                                        [&](const auto& end) { return end.Body == i; });
        const Grant expected =
            asker == ended.end() ? Grant::Waits : (asker->Taken ? Grant::Taken : Grant::GivenUp);
        ASSERT_EQ(grant, expected) << "step " << step << ", side " << s << ", body " << i;
        if (asker != ended.end()) ended.erase(asker);
      }
    }
    for (const auto& end : ended) ++(end.Taken ? side.Taken : side.GivenUp)[end.Body];
    for (std::size_t k = 0; k < side.Bodies.size(); ++k) {
      ASSERT_EQ(side.Bodies[k]->Room->Waiting(), side.Model.Waiting(k))
          << "step " << step << ", side " << s << ", body " << k;
      ASSERT_EQ(side.Bodies[k]->Room->Held(), side.Model.Held(k))
          << "step " << step << ", side " << s << ", body " << k;
      ASSERT_EQ(side.Bodies[k]->Taken, side.Taken[k]) << "step " << step << ", body " << k;
      ASSERT_EQ(side.Bodies[k]->GivenUp, side.GivenUp[k]) << "step " << step << ", body " << k;
    }
    ASSERT_EQ(side.Budget.Used(), side.Model.Used()) << "step " << step;
    ASSERT_LE(side.Budget.Used(), Capacity);
  }
  // Once every body is done, nothing is held and nothing waits.
  for (auto& side : sides) {
    for (auto& body : side->Bodies) body->Room->Release();
    EXPECT_EQ(side->Budget.Used(), 0u);
    for (auto& body : side->Bodies) EXPECT_FALSE(body->Room->Waiting());
  }
}

// Many addresses with many bodies each on one budget, checked after every step against the same
// model, down to the order in which waits end. Asks come in whole steps of 40 bytes, so that
// addresses often hold exactly the same room and the order among them is the order of their
// waits, never of their names; an address has many waits at once, small and large, so that its
// earliest wait within its share is often not its earliest wait; and the steps go in spells that
// pile waits up (bodies ask, and seldom finish) and spells that let them go.
TEST(BodyBudget, ManyAddressesHoldingAlikeWithManyWaitsEachKeepTheRules) {
  std::mt19937 random(test::TestSeed("BodyBudget, many addresses"));
  constexpr std::size_t Capacity = 1200;
  // Three addresses with 8 bodies each, then six with 2.
  std::vector<std::string> addresses;
  for (char a = 'a'; a < 'a' + 9; ++a) {
    for (int b = 0; b < (a < 'd' ? 8 : 2); ++b) addresses.emplace_back(1, a);
  }
  const std::size_t count = addresses.size();
  // The waits ended by their callbacks, in the order called: body, and whether it was taken.
  std::vector<std::pair<std::size_t, bool>> called;
  BodyBudget budget(Capacity);
  BudgetModel model(Capacity, addresses);
  std::vector<std::unique_ptr<BodyBudget::Holder>> bodies;
  for (const auto& address : addresses) {
    bodies.push_back(std::make_unique<BodyBudget::Holder>(budget, address));
  }
  constexpr std::size_t Asks[] = {40, 40, 40, 80, 120, 200, 400};
  // Out of every `odds` chances, one ends a body: spells that pile waits up, and spells that let
  // them go.
  constexpr int Spells[] = {40, 12, 3};
  int odds = Spells[0];

  for (int step = 0; step < 1200; ++step) {
    if (step % 150 == 0) odds = Spells[random() % std::size(Spells)];
    std::size_t i = random() % count;
    const bool leaves = model.Waiting(i) && random() % odds == 0;
    // A body held back that stays so hands its turn to the next one that may ask or finish.
    for (std::size_t k = 0; k < count && model.Waiting(i) && !leaves; ++k) i = (i + 1) % count;
    if (model.Waiting(i) && !leaves) continue;
    std::vector<BudgetModel::Ended> ended;
    if (leaves || (model.Held(i) > 0 && random() % odds == 0)) {
      bodies[i]->Release();
      ended = model.Release(i);
    } else {
      const std::size_t bytes = Asks[random() % std::size(Asks)];
      const Grant grant =
          bodies[i]->Grow(bytes, [&called, i](bool taken) { called.emplace_back(i, taken); });
      ended = model.Grow(i, bytes);
      const auto asker =
          std::find_if(ended.begin(), ended.end(), [&](const auto& end) { return end.Body == i; });
      const Grant expected =
          asker == ended.end() ? Grant::Waits : (asker->Taken ? Grant::Taken : Grant::GivenUp);
      ASSERT_EQ(grant, expected) << "step " << step << ", body " << i;
      if (asker != ended.end()) ended.erase(asker);
    }
    std::vector<std::pair<std::size_t, bool>> expected;
    for (const auto& end : ended) expected.emplace_back(end.Body, end.Taken);
    ASSERT_EQ(called, expected) << "step " << step;
    called.clear();
    for (std::size_t k = 0; k < count; ++k) {
      ASSERT_EQ(bodies[k]->Waiting(), model.Waiting(k)) << "step " << step << ", body " << k;
      ASSERT_EQ(bodies[k]->Held(), model.Held(k)) << "step " << step << ", body " << k;
    }
    ASSERT_EQ(budget.Used(), model.Used()) << "step " << step;
  }
  // Bodies leave in a random order: what waits is served as room comes back, in order too.
  std::vector<std::size_t> order(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), random);
  for (const std::size_t i : order) {
    bodies[i]->Release();
    std::vector<std::pair<std::size_t, bool>> expected;
    for (const auto& end : model.Release(i)) expected.emplace_back(end.Body, end.Taken);
    ASSERT_EQ(called, expected) << "leaving " << i;
    called.clear();
  }
  EXPECT_EQ(budget.Used(), 0u);
}

TEST(ChunkFramingBound, BoundsEachLineAndTheTrailersAsTheBytesComeWhateverTheirPieces) {
  struct Case {
    const char* Name;
    std::string Bytes;
    bool Admitted;
  };
  const std::string line(64, 'e');
  const auto fields = [](std::size_t bytes) {
    // Trailer fields of 32 bytes each with their line ends, then what is left in one.
    std::string out;
    while (out.size() + 32 <= bytes) out += "X-T: " + std::string(25, 't') + "\r\n";
    if (out.size() < bytes) out += "X: " + std::string(bytes - out.size() - 5, 'u') + "\r\n";
    return out;
  };
  const Case cases[] = {
      {"a size line with an extension, within", "1a;name=" + line.substr(8), true},
      {"a size line with an extension, past", "1a;" + line.substr(2), false},
      {"a size line of leading zeros, past", std::string(65, '0'), false},
      {"a bare LF does not end a line", "40\n" + std::string(64, 'x'), false},
      {"chunk data is not framing", "40\r\n" + std::string(64, '\n') + "\r\n" + line, true},
      {"after a chunk: its line end, then a size line, past", "3\r\nabc\r\n" + line + "e", false},
      {"a size the parser refuses ends the watch", "zz\r\n" + std::string(500, 'x'), true},
      {"trailers: fields within, in all within", "0\r\n" + fields(200) + "\r\n", true},
      {"trailers: in all one byte past", "0\r\n" + fields(201) + "\r\n", false},
      {"trailers: one field past", "0\r\nX-T: " + line + "\r\n", false},
      {"after the body's end nothing is looked at", "2\r\nab\r\n0\r\n\r\n" + std::string(500, 'n'),
       true},
  };
  for (const auto& c : cases) {
    // In one piece, and a byte at a time: the same answer.
    ChunkFramingBound whole(64, 200);
    EXPECT_EQ(whole.Admits(c.Bytes), c.Admitted) << c.Name;
    ChunkFramingBound bytewise(64, 200);
    bool admitted = true;
    for (const char b : c.Bytes) admitted = admitted && bytewise.Admits(std::string_view(&b, 1));
    EXPECT_EQ(admitted, c.Admitted) << c.Name << ", a byte at a time";
  }
}

}  // namespace
}  // namespace aislewing::host::detail
