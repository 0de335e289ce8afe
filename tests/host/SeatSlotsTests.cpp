#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/detail/SeatSlots.hpp"
#include "support/TestSeed.hpp"

namespace aislewing::host::detail {
namespace {

/// What the server keeps of a websocket in these tests: its own number.
using Slots = SeatSlots<int>;

/// Asks for a slot for `address`, keeping the id as the seat; the id, or none when refused, and
/// the seat given up for it.
std::pair<std::optional<Slots::Id>, std::optional<int>> Ask(Slots& slots,
                                                            const std::string& address,
                                                            bool exempt = false) {
  const auto taken = slots.Take(address, exempt, [](Slots::Id id) { return static_cast<int>(id); });
  if (!taken) return {std::nullopt, std::nullopt};
  std::optional<int> givenUp;
  if (taken->GivenUp) givenUp = taken->GivenUp->first;
  return {taken->Mine, givenUp};
}

TEST(SeatSlots, FullSlotsAreSharedByAddressAndASeatWithinItsShareIsNeverGivenUp) {
  Slots slots(4);
  // Free slots: any address opens, the same one too.
  std::vector<Slots::Id> a;
  for (int i = 0; i < 4; ++i) a.push_back(*Ask(slots, "a").first);
  EXPECT_EQ(slots.Held(), 4u);
  // Full, and "a" holds all: "a" is refused; "b", holding none, opens in a's newest place.
  EXPECT_FALSE(Ask(slots, "a").first);
  auto [b1, givenUp] = Ask(slots, "b");
  ASSERT_TRUE(b1);
  EXPECT_EQ(givenUp, static_cast<int>(a[3]));
  // Its slot is free at once: a later Release of the seat given up changes nothing.
  slots.Release("a", a[3]);
  EXPECT_EQ(slots.Held(), 4u);
  // Shares of two: a holds 3, b 1; b opens another (a's newest goes), then b is at its share.
  auto [b2, givenUp2] = Ask(slots, "b");
  ASSERT_TRUE(b2);
  EXPECT_EQ(givenUp2, static_cast<int>(a[2]));
  EXPECT_FALSE(Ask(slots, "b").first);
  EXPECT_FALSE(Ask(slots, "a").first);
  // A third address: shares of 4/3; a and b each hold 2, past it; of the two, the one whose newest
  // seat is oldest (a) gives up its newest.
  auto [c1, givenUp3] = Ask(slots, "c");
  ASSERT_TRUE(c1);
  EXPECT_EQ(givenUp3, static_cast<int>(a[1]));
  // Now b holds 2 (past a share of one once a fourth address comes): it gives up its newest.
  auto [d1, givenUp4] = Ask(slots, "d");
  ASSERT_TRUE(d1);
  EXPECT_EQ(givenUp4, static_cast<int>(*b2));
  // Five addresses for four slots: one holding one is past its share, so a fifth opens in the
  // place of the seat that has been open longest, a's first.
  auto [e1, givenUp5] = Ask(slots, "e");
  ASSERT_TRUE(e1);
  EXPECT_EQ(givenUp5, static_cast<int>(a[0]));
  // This PC's bridge window always opens and takes no slot.
  auto [own, none] = Ask(slots, "pc", true);
  ASSERT_TRUE(own);
  EXPECT_FALSE(none);
  EXPECT_EQ(slots.Held(), 4u);
  // A seat that goes frees its slot for anyone, with nothing given up.
  slots.Release("c", *c1);
  auto [f1, nothing] = Ask(slots, "f");
  ASSERT_TRUE(f1);
  EXPECT_FALSE(nothing);
  // Every websocket kept, the exempt one too, counted by address.
  EXPECT_EQ(slots.All().size(), 5u);
  auto counts = slots.Counts();
  std::sort(counts.begin(), counts.end());
  const std::vector<std::pair<std::string, std::size_t>> expected{
      {"b", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"pc", 1}};
  EXPECT_EQ(counts, expected);
}

TEST(SeatSlots, WhereAddressesOutnumberTheSlotsTheyTakeTurnsOldestSeatFirst) {
  Slots slots(3);
  ASSERT_TRUE(Ask(slots, "a").first);
  ASSERT_TRUE(Ask(slots, "b").first);
  ASSERT_TRUE(Ask(slots, "c").first);
  // Four addresses for three slots: each holding one is past a share of 3/4 and one holding none
  // within it, so "d" opens in the place of the seat open longest, a's.
  auto [d, givenUp] = Ask(slots, "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(givenUp, 1);
  // "a", holding none now, opens in turn in b's place; the newcomer d keeps its seat.
  auto [a, again] = Ask(slots, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(again, 2);
  // One holding one already is past its share: refused.
  EXPECT_FALSE(Ask(slots, "d").first);
  EXPECT_EQ(slots.Held(), 3u);
}

/// The rules kept plainly: every seat with its address and the order it came.
class SlotsModel {
 public:
  explicit SlotsModel(std::size_t slots) : slots_(slots) {}

  /// A newcomer of `address`: whether it opens, and which seat is given up for it (gone from
  /// here on); Opened records it once it has its id.
  std::pair<bool, std::optional<Slots::Id>> Take(const std::string& address) {
    std::optional<Slots::Id> givenUp;
    if (seats_.size() >= slots_) {
      std::map<std::string, std::pair<std::size_t, Slots::Id>> held;  // count, newest
      for (const auto& [seat, owner] : seats_) {
        auto& entry = held[owner];
        ++entry.first;
        entry.second = std::max(entry.second, seat);
      }
      const std::size_t mine = held.count(address) ? held[address].first : 0;
      const std::size_t holders = held.size() + (mine == 0 ? 1 : 0);
      // The most held; among equals, the address whose newest seat is oldest.
      std::optional<std::pair<std::size_t, Slots::Id>> most;
      for (const auto& [owner, entry] : held) {
        if (!most || entry.first > most->first ||
            (entry.first == most->first && entry.second < most->second)) {
          most = entry;
        }
      }
      if (mine * holders >= slots_ || most->first * holders <= slots_) return {false, {}};
      givenUp = most->second;
      seats_.erase(*givenUp);
    }
    return {true, givenUp};
  }
  void Opened(Slots::Id id, const std::string& address) { seats_.emplace(id, address); }
  void Release(Slots::Id id) { seats_.erase(id); }
  const std::map<Slots::Id, std::string>& Seats() const { return seats_; }

 private:
  const std::size_t slots_;
  std::map<Slots::Id, std::string> seats_;
};

// Seats of a few addresses, and of many that hold one each, come and go at random; each ask is
// checked against the plain rules: whether it opens, which seat is given up for it, and every
// address's count after it.
TEST(SeatSlots, AgreesWithThePlainRulesOnRandomSeatsComingAndGoing) {
  std::mt19937 random(aislewing::test::TestSeed("SeatSlots"));
  for (const std::size_t capacity : {1u, 5u, 16u}) {
    Slots slots(capacity);
    SlotsModel model(capacity);
    std::vector<std::pair<std::string, Slots::Id>> open;
    for (int step = 0; step < 4000; ++step) {
      if (!open.empty() && random() % 3 == 0) {
        const std::size_t k = random() % open.size();
        slots.Release(open[k].first, open[k].second);
        model.Release(open[k].second);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        // Mostly a few flooding addresses, sometimes one of many.
        const std::string address = random() % 4 == 0 ? "many" + std::to_string(random() % 40)
                                                      : std::string(1, 'a' + random() % 4);
        const bool exempt = random() % 20 == 0;
        const auto [id, givenUp] = Ask(slots, address, exempt);
        if (exempt) {
          ASSERT_TRUE(id) << "step " << step;
          ASSERT_FALSE(givenUp) << "step " << step;
          continue;
        }
        const auto [opens, expectedGivenUp] = model.Take(address);
        ASSERT_EQ(id.has_value(), opens) << "step " << step << ", " << address;
        ASSERT_EQ(givenUp.has_value(), expectedGivenUp.has_value()) << "step " << step;
        if (givenUp) {
          ASSERT_EQ(static_cast<Slots::Id>(*givenUp), *expectedGivenUp) << "step " << step;
          std::erase_if(open, [&](const auto& seat) { return seat.second == *expectedGivenUp; });
        }
        if (opens) {
          model.Opened(*id, address);
          open.emplace_back(address, *id);
        }
      }
      ASSERT_EQ(slots.Held(), model.Seats().size()) << "step " << step;
      ASSERT_LE(slots.Held(), capacity);
    }
  }
}

}  // namespace
}  // namespace aislewing::host::detail
