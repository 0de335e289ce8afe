#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host/detail/BodyBudget.hpp"
#include "host/detail/ChunkFramingBound.hpp"

namespace aislewing::host::detail {
namespace {

/// A connection of one address: its holder, and how many times its room came after a wait.
struct Body {
  Body(BodyBudget& budget, std::string address)
      : Address(address), Room(std::make_unique<BodyBudget::Holder>(budget, std::move(address))) {}

  /// Asks for `bytes`; true when they are taken at once.
  bool Take(std::size_t bytes) {
    Bytes = bytes;
    return Room->Take(bytes, [this] { ++Readied; });
  }

  std::string Address;
  std::unique_ptr<BodyBudget::Holder> Room;
  std::size_t Bytes = 0;
  int Readied = 0;
};

TEST(BodyBudget,
     AnAddressHoldingRoomLeavesAReserveForTheFirstBodyOfAnotherThatWaitsUnreadTillThen) {
  BodyBudget budget(100);  // an address holding room leaves 12 free
  Body a1(budget, "a");
  Body a2(budget, "a");
  Body b(budget, "b");
  Body c(budget, "c");
  EXPECT_TRUE(a1.Take(60));
  // Alone, "a" is within its share, but 60 + 30 would leave less than the reserve.
  EXPECT_FALSE(a2.Take(30));
  EXPECT_TRUE(a2.Room->Waiting());
  // The first body of "b" may use the reserve.
  EXPECT_TRUE(b.Take(30));
  // "c" holds nothing either, but 30 do not fit in the 10 left: it waits, unread.
  EXPECT_FALSE(c.Take(30));
  EXPECT_EQ(a2.Readied + c.Readied, 0);
  a1.Room->Release();
  // "a" holds nothing now, so its body is a first one too: both are served.
  EXPECT_EQ(a2.Readied, 1);
  EXPECT_EQ(c.Readied, 1);
  EXPECT_FALSE(a2.Room->Waiting());
  b.Room->Release();
  // Releasing again, or what one never held, changes nothing; then all of it is free again.
  a1.Room->Release();
  a2.Room->Release();
  c.Room->Release();
  c.Room->Release();
  EXPECT_TRUE(a1.Take(100));
}

TEST(BodyBudget, PastItsShareAnAddressTakesOnlyRoomThatNoAskWithinItsShareWaitsFor) {
  BodyBudget budget(100);
  Body a1(budget, "a");
  Body a2(budget, "a");
  Body a3(budget, "a");
  Body b(budget, "b");
  Body c(budget, "c");
  EXPECT_TRUE(a1.Take(50));
  EXPECT_TRUE(b.Take(10));
  // 75 is past the share of two, but the room is there (the reserve left) and nobody waits.
  EXPECT_TRUE(a2.Take(25));
  // "c" is within its share of three and waits for room; "a", past its share, now waits behind
  // it although 15 are left.
  EXPECT_FALSE(c.Take(30));
  EXPECT_FALSE(a3.Take(1));
  b.Room->Release();
  EXPECT_EQ(c.Readied + a3.Readied, 0);  // 25 are left: "c" first, and its 30 do not fit
  a1.Room->Release();
  EXPECT_EQ(c.Readied, 1);
  EXPECT_EQ(a3.Readied, 1);
}

TEST(BodyBudget, AnAskWithinItsShareGoesFirstAndSmallAsksNeverOvertakeALargeOne) {
  {
    BodyBudget budget(100);
    Body x(budget, "x");
    Body x2(budget, "x");
    Body y(budget, "y");
    Body z(budget, "z");
    EXPECT_TRUE(x.Take(70));
    EXPECT_FALSE(y.Take(40));   // within its share of two, does not fit
    EXPECT_FALSE(x2.Take(20));  // past its share: behind "y"
    // Within its share of three, "z" takes 5 at once: "y", asking 40, is now past its share.
    EXPECT_TRUE(z.Take(5));
    x.Room->Release();
    // "x" holds nothing now and its 20 are within its share: before "y".
    EXPECT_EQ(x2.Readied, 1);
    EXPECT_EQ(y.Readied, 1);
  }
  {
    BodyBudget budget(100);
    Body a(budget, "a");
    Body b(budget, "b");
    Body c(budget, "c");
    EXPECT_TRUE(a.Take(90));
    EXPECT_FALSE(b.Take(30));
    // 5 would fit, but "b" asked first, holds as little, and is within its share as well.
    EXPECT_FALSE(c.Take(5));
    a.Room->Release();
    EXPECT_EQ(b.Readied, 1);
    EXPECT_EQ(c.Readied, 1);
  }
}

TEST(BodyBudget, AWaitThatEndsBeforeItsRoomComesIsNeverCalledAndHoldsNothing) {
  BodyBudget budget(10);
  Body full(budget, "a");
  EXPECT_TRUE(full.Take(10));
  Body leaves(budget, "b");
  EXPECT_FALSE(leaves.Take(5));
  leaves.Room->Release();
  EXPECT_FALSE(leaves.Room->Waiting());
  {
    Body gone(budget, "c");
    EXPECT_FALSE(gone.Take(5));
  }  // its holder went while it waited
  full.Room->Release();
  EXPECT_EQ(leaves.Readied, 0);
  // Everything is free again.
  Body all(budget, "d");
  EXPECT_TRUE(all.Take(10));
}

// Random asks and releases of bodies of a few addresses, checked after every step against the
// rules: the room held never passes the budget, every wait is called exactly once when its room
// comes and never after it ended, and nothing that could be given room still waits (the next in
// order, as the rules give it, does not fit).
TEST(BodyBudget, RandomAsksAndReleasesKeepTheRules) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr std::size_t Capacity = 1000;
  BodyBudget budget(Capacity);
  const std::vector<std::string> addresses{"a", "b", "c", "d"};
  std::vector<std::unique_ptr<Body>> bodies;
  for (int i = 0; i < 16; ++i) {
    bodies.push_back(std::make_unique<Body>(budget, addresses[i % addresses.size()]));
  }
  // The model: what each body holds (0 for none) and whether it waits, and when it asked.
  std::vector<std::size_t> held(bodies.size(), 0);
  std::vector<bool> waiting(bodies.size(), false);
  std::vector<std::uint64_t> asked(bodies.size(), 0);
  std::uint64_t order = 0;
  std::vector<int> readied(bodies.size(), 0);

  const auto heldBy = [&](const std::string& address) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (bodies[i]->Address == address) sum += held[i];
    }
    return sum;
  };
  const auto active = [&] {
    std::map<std::string, bool> addressesActive;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (held[i] > 0 || waiting[i]) addressesActive[bodies[i]->Address] = true;
    }
    return addressesActive.size();
  };
  // Serves the model's waits by the rules, as the budget must have.
  const auto serve = [&] {
    while (true) {
      std::size_t used = 0;
      for (const auto h : held) used += h;
      std::optional<std::size_t> next;
      std::tuple<bool, std::size_t, std::uint64_t> nextKey;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        if (!waiting[i]) continue;
        const std::size_t own = heldBy(bodies[i]->Address);
        const bool within = (own + bodies[i]->Bytes) * active() <= Capacity;
        const std::tuple<bool, std::size_t, std::uint64_t> key{!within, own, asked[i]};
        if (!next || key < nextKey) {
          next = i;
          nextKey = key;
        }
      }
      if (!next) return;
      // An address holding room already leaves an eighth free.
      const std::size_t reserve = heldBy(bodies[*next]->Address) > 0 ? Capacity / 8 : 0;
      if (used + bodies[*next]->Bytes + reserve > Capacity) return;
      waiting[*next] = false;
      held[*next] = bodies[*next]->Bytes;
      ++readied[*next];
    }
  };

  for (int step = 0; step < 4000; ++step) {
    const std::size_t i = random() % bodies.size();
    auto& body = *bodies[i];
    if (held[i] == 0 && !waiting[i]) {
      const std::size_t bytes = 1 + random() % 400;
      const bool taken = body.Take(bytes);
      waiting[i] = true;
      asked[i] = ++order;
      const int before = readied[i];
      serve();
      // Taken at once exactly when the model serves it now; then its callback is not called.
      ASSERT_EQ(taken, !waiting[i]) << "step " << step;
      if (taken) readied[i] = before;
    } else {
      body.Room->Release();
      held[i] = 0;
      waiting[i] = false;
      serve();
    }
    std::size_t used = 0;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
      used += held[k];
      ASSERT_EQ(bodies[k]->Room->Waiting(), waiting[k]) << "step " << step << ", body " << k;
      ASSERT_EQ(bodies[k]->Readied, readied[k]) << "step " << step << ", body " << k;
    }
    ASSERT_LE(used, Capacity);
  }
  // Once every body holding room is done, every wait is served in turn.
  for (int round = 0; round < 64; ++round) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (held[i] > 0) {
        bodies[i]->Room->Release();
        held[i] = 0;
        serve();
      }
    }
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_FALSE(bodies[i]->Room->Waiting()) << i;
}

/// Feeds `pieces` one after another as the bytes a chunked body's parser holds back (each piece
/// added at the end), restarting where the parser would have taken bytes ("|" in a piece).
bool AdmitsAll(ChunkFramingBound& bound, const std::vector<std::string>& pieces) {
  std::string pending;
  for (const auto& piece : pieces) {
    if (piece == "|") {
      pending.clear();
      bound.Restart();
      continue;
    }
    pending += piece;
    if (!bound.Admits(pending)) return false;
  }
  return true;
}

TEST(ChunkFramingBound, BoundsTheChunkSizeLineEachTrailerFieldAndTheTrailersInAll) {
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    bool Admitted;
  };
  const std::string line(64, 'e');
  const std::string longLine(65, 'e');
  const Case cases[] = {
      {"a size line with an extension, within", {"1a;name=", line.substr(8)}, true},
      {"a size line with an extension, past", {"1a;", longLine}, false},
      {"a size line of leading zeros, past", {std::string(65, '0')}, false},
      {"a size line of leading zeros, byte by byte, past",
       std::vector<std::string>(65, std::string("0")), false},
      {"after the last chunk's data: its CRLF, then a size line, within", {"\r\n", line}, true},
      {"after the last chunk's data: its CRLF, then a size line, past", {"\r\n", longLine}, false},
      {"a new line after the parser took the one before", {line, "|", "\r\n", line}, true},
      {"trailers: fields within, in all within", {"0\r\n", line, "\r\n", line, "\r\n"}, true},
      {"trailers: one field past", {"0\r\n", "X-T: ", longLine}, false},
      {"trailers: each within, in all past",
       {"0\r\n", line.substr(2) + "\r\n", line.substr(2) + "\r\n", line.substr(2) + "\r\n",
        line.substr(2) + "\r\n"},
       false},
      {"trailers: a field arriving a byte at a time, past",
       [&] {
         std::vector<std::string> pieces{"0;ext\r\n"};
         for (int i = 0; i < 70; ++i) pieces.push_back("t");
         return pieces;
       }(),
       false},
  };
  for (const auto& c : cases) {
    ChunkFramingBound bound(64, 200);
    EXPECT_EQ(AdmitsAll(bound, c.Pieces), c.Admitted) << c.Name;
  }
}

}  // namespace
}  // namespace aislewing::host::detail
