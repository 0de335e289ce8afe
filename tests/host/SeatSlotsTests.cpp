#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/Clock.hpp"
#include "host/detail/SeatSlots.hpp"
#include "support/TestSeed.hpp"

namespace aislewing::host::detail {
namespace {

/// What the server keeps of a websocket in these tests: its own number.
using Slots = SeatSlots<int>;

/// The server's clock `seconds` after its start.
Clock::Duration SlotsAt(double seconds) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

/// Asks for a slot for `address` at `seconds`, keeping the id as the seat; the id, or none when
/// refused, and the seat given up for it.
std::pair<std::optional<Slots::Id>, std::optional<int>> Ask(Slots& slots,
                                                            const std::string& address,
                                                            double seconds, bool exempt = false) {
  const auto taken = slots.Take(address, exempt, SlotsAt(seconds),
                                [](Slots::Id id) { return static_cast<int>(id); });
  if (!taken) return {std::nullopt, std::nullopt};
  std::optional<int> givenUp;
  if (taken->GivenUp) givenUp = taken->GivenUp->first;
  return {taken->Mine, givenUp};
}

TEST(SeatSlots, FullSlotsAreSharedByAddressAndASeatWithinItsShareIsNeverGivenUp) {
  Slots slots(4);
  // Free slots: any address opens, the same one too.
  std::vector<Slots::Id> a;
  for (int i = 0; i < 4; ++i) a.push_back(*Ask(slots, "a", 0).first);
  EXPECT_EQ(slots.Held(), 4u);
  // Full, and "a" holds all: "a" is refused; "b", holding none, opens in a's newest place.
  EXPECT_FALSE(Ask(slots, "a", 1).first);
  auto [b1, givenUp] = Ask(slots, "b", 1);
  ASSERT_TRUE(b1);
  EXPECT_EQ(givenUp, static_cast<int>(a[3]));
  // Its slot is free at once: a later Release of the seat given up changes nothing, and says so.
  EXPECT_FALSE(slots.Release("a", a[3], SlotsAt(1)));
  EXPECT_EQ(slots.Held(), 4u);
  // Shares of two: a holds 3, b 1; b opens another (a's newest goes), then b is at its share.
  auto [b2, givenUp2] = Ask(slots, "b", 2);
  ASSERT_TRUE(b2);
  EXPECT_EQ(givenUp2, static_cast<int>(a[2]));
  EXPECT_FALSE(Ask(slots, "b", 2).first);
  EXPECT_FALSE(Ask(slots, "a", 2).first);
  // A third address: shares of 4/3; a and b each hold 2, past it; of the two, the one that has
  // opened more lately (a, four opens against two) gives up its newest.
  auto [c1, givenUp3] = Ask(slots, "c", 3);
  ASSERT_TRUE(c1);
  EXPECT_EQ(givenUp3, static_cast<int>(a[1]));
  // Now b holds 2 (past a share of one once a fourth address comes): it gives up its newest.
  auto [d1, givenUp4] = Ask(slots, "d", 4);
  ASSERT_TRUE(d1);
  EXPECT_EQ(givenUp4, static_cast<int>(*b2));
  // Five addresses for four slots: one holding one is past its share, so a fifth opens in the
  // place of a's seat: a has opened four, the others one or two since.
  auto [e1, givenUp5] = Ask(slots, "e", 5);
  ASSERT_TRUE(e1);
  EXPECT_EQ(givenUp5, static_cast<int>(a[0]));
  // This PC's bridge window always opens and takes no slot.
  auto [own, none] = Ask(slots, "pc", 5, true);
  ASSERT_TRUE(own);
  EXPECT_FALSE(none);
  EXPECT_EQ(slots.Held(), 4u);
  // A seat that goes frees its slot for anyone, with nothing given up.
  EXPECT_TRUE(slots.Release("c", *c1, SlotsAt(6)));
  auto [f1, nothing] = Ask(slots, "f", 6);
  ASSERT_TRUE(f1);
  EXPECT_FALSE(nothing);
  // Every websocket kept, the exempt one too, counted by address.
  EXPECT_EQ(slots.All().size(), 5u);
  auto counts = slots.Counts();
  std::sort(counts.begin(), counts.end());
  const std::vector<std::pair<std::string, std::size_t>> expected{
      {"b", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"pc", 1}};
  EXPECT_EQ(counts, expected);

  // Five slots for two addresses, a holding three and b two: b is within its share, but opening
  // in a's place would leave them holding two and three as before, so it is refused, however
  // few it has opened; an address holding none still opens in a's place.
  Slots odd(5);
  for (int i = 0; i < 3; ++i) Ask(odd, "a", 10);
  for (int i = 0; i < 2; ++i) Ask(odd, "b", 10);
  EXPECT_FALSE(Ask(odd, "b", 11).first);
  const auto [g1, fromA] = Ask(odd, "g", 11);
  ASSERT_TRUE(g1);
  EXPECT_TRUE(fromA);
}

TEST(SeatSlots, WhereAddressesOutnumberTheSlotsTheOnesThatReopenGiveUpToTheOnesThatStay) {
  Slots slots(3);
  const int a = static_cast<int>(*Ask(slots, "a", 0).first);
  const int b = static_cast<int>(*Ask(slots, "b", 1).first);
  const int c = static_cast<int>(*Ask(slots, "c", 2).first);
  // Four addresses for three slots: each holding one is past a share of 3/4 and one holding none
  // within it, so "d" opens in the place of the seat that opened last, c's.
  auto [d, givenUp] = Ask(slots, "d", 3);
  ASSERT_TRUE(d);
  EXPECT_EQ(givenUp, c);
  // "c" reopens at once, in the place of the newest seat (d's); d reopens in turn in c's place,
  // which has opened twice now: the two that reopen take turns, and a and b keep theirs.
  int last = static_cast<int>(*d);
  for (int round = 0; round < 6; ++round) {
    const std::string asking = round % 2 == 0 ? "c" : "d";
    auto [again, lost] = Ask(slots, asking, 3 + 0.01 * round);
    ASSERT_TRUE(again) << round;
    EXPECT_EQ(lost, last) << round;
    last = static_cast<int>(*again);
  }
  // A newcomer opens in the place of d, which reopened last. Then neither of the two gets back
  // in: each has opened more lately than the newcomer, and would hold as many.
  auto [e, churner] = Ask(slots, "e", 3.1);
  ASSERT_TRUE(e);
  EXPECT_EQ(churner, last);
  EXPECT_FALSE(Ask(slots, "c", 3.1).first);
  EXPECT_FALSE(Ask(slots, "d", 3.2).first);
  // One holding one already is past its share: refused.
  EXPECT_FALSE(Ask(slots, "a", 4).first);
  EXPECT_EQ(slots.Held(), 3u);
  auto all = slots.All();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector{a, b, static_cast<int>(*e)}));
}

TEST(SeatSlots, ThisPcTakesTheSeatANewcomerWouldAndAShrunkBoundGivesNothingUpByItself) {
  Slots unbounded(std::nullopt);
  ASSERT_TRUE(Ask(unbounded, "a", 0).first);
  EXPECT_FALSE(unbounded.GiveUpOne(SlotsAt(0))) << "no bound, no share to be past";

  Slots slots(4);
  EXPECT_FALSE(slots.GiveUpOne(SlotsAt(0))) << "nothing held";
  const auto a1 = *Ask(slots, "a", 0).first;
  // One address holding one of four slots: within a share of two (this PC counting as a
  // newcomer), though the slots are not full.
  EXPECT_FALSE(slots.GiveUpOne(SlotsAt(1)));
  const auto a2 = *Ask(slots, "a", 1).first;
  const auto a3 = *Ask(slots, "a", 2).first;
  ASSERT_TRUE(Ask(slots, "b", 3).first);
  // a holds 3 of 4, past a share of 4/3: its newest goes, and is forgotten.
  const auto givenUp = slots.GiveUpOne(SlotsAt(4));
  ASSERT_TRUE(givenUp);
  EXPECT_EQ(*givenUp, std::pair(static_cast<int>(a3), std::string("a")));
  EXPECT_EQ(slots.Held(), 3u);
  slots.Release("a", a3, SlotsAt(4));
  EXPECT_EQ(slots.Held(), 3u);
  // a holds 2 and b 1 of 4: a is past 4/3 still; then a and b hold one each, within it.
  const auto again = slots.GiveUpOne(SlotsAt(5));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, static_cast<int>(a2));
  EXPECT_FALSE(slots.GiveUpOne(SlotsAt(6)));

  // The bound shrinks below what is held: nothing is given up by itself, and every newcomer is
  // refused, one of an address holding none too, until held is back within the bound.
  const auto c1 = *Ask(slots, "c", 7).first;
  const auto c2 = *Ask(slots, "c", 7).first;
  EXPECT_EQ(slots.Held(), 4u);
  slots.SetSlots(2);
  EXPECT_EQ(slots.Held(), 4u);
  EXPECT_FALSE(Ask(slots, "d", 8).first);
  // c holds 2, past a share of 2/3: this PC may still have one of them.
  const auto shed = slots.GiveUpOne(SlotsAt(8));
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->first, static_cast<int>(c2));
  EXPECT_FALSE(Ask(slots, "d", 8).first) << "three held, bound two";
  slots.Release("c", c1, SlotsAt(8));
  // Back at the bound, full slots are shared as ever: a and b hold one each, past a share of
  // 2/3; a has opened three lately, b one: a's seat goes for d.
  auto [d1, aGivenUp] = Ask(slots, "d", 9);
  ASSERT_TRUE(d1);
  EXPECT_EQ(aGivenUp, static_cast<int>(a1));
  // A bound that grows lets newcomers open at once, and none means no bound at all.
  slots.SetSlots(3);
  auto [e1, none] = Ask(slots, "e", 10);
  ASSERT_TRUE(e1);
  EXPECT_FALSE(none);
  slots.SetSlots(std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Ask(slots, "e", 11).first);
  EXPECT_EQ(slots.Held(), 8u);
  auto counts = slots.Counts();
  std::sort(counts.begin(), counts.end());
  const std::vector<std::pair<std::string, std::size_t>> expected{{"b", 1}, {"d", 1}, {"e", 6}};
  EXPECT_EQ(counts, expected);
}

/// Addresses alike in a churn pattern, named Prefix and their number.
struct ChurnGroup {
  std::string Prefix;
  int Count = 1;
  double OpensAtS = 0;  ///< the first one's first open
  double EveryS = 0;    ///< between the next ones' first opens
  /// How long after its seat is given up, or it is refused, it asks again (none: it does not),
  /// until ReopenUntilS. A group that does not ask again must never be refused.
  std::optional<double> ReopenAfterS = std::nullopt;
  double ReopenUntilS = 1e9;
  /// Closes its seat itself this long after it opened.
  std::optional<double> LeavesAfterS = std::nullopt;
  /// Asks again this long after it closed its seat itself (a phone waking).
  std::optional<double> ReturnsAfterS = std::nullopt;
  /// Its seats given up, and its opens, from CheckFromS on, when checked.
  std::optional<int> Lost = std::nullopt;
  std::optional<int> Opened = std::nullopt;
  double CheckFromS = 0;
  int HeldAtEnd = 0;  ///< its seats held at the end, at least
};

struct ChurnPattern {
  std::string Name;
  std::size_t SlotCount = 0;
  std::size_t Remembered = Slots::RememberedAddresses;
  double ForS = 0;
  std::vector<ChurnGroup> Groups;
};

/// What came to a group's addresses in a pattern.
struct ChurnOutcome {
  int Lost = 0;    ///< seats given up from its CheckFromS on
  int Opened = 0;  ///< opens from its CheckFromS on
  int Held = 0;    ///< seats at the end
};

/// Plays `pattern` on seat slots: each address asks at its first open, and again as its group
/// says when its seat is given up or it is refused. An ask of a group that does not ask again is
/// checked to open, and the counts remembered to stay within the bound.
std::vector<ChurnOutcome> Play(const ChurnPattern& pattern) {
  Slots slots(pattern.SlotCount, pattern.Remembered);
  struct Due {
    double AtS = 0;
    std::uint64_t Order = 0;
    std::size_t Group = 0;
    int Member = 0;
    std::optional<Slots::Id> Leaving;  ///< the seat it closes, none to ask for one
    bool operator>(const Due& other) const {
      return std::tie(AtS, Order) > std::tie(other.AtS, other.Order);
    }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  std::uint64_t order = 0;
  for (std::size_t g = 0; g < pattern.Groups.size(); ++g) {
    for (int m = 0; m < pattern.Groups[g].Count; ++m) {
      due.push({pattern.Groups[g].OpensAtS + m * pattern.Groups[g].EveryS, order++, g, m, {}});
    }
  }
  const auto name = [&](std::size_t g, int m) {
    return pattern.Groups[g].Prefix + std::to_string(m);
  };
  std::map<Slots::Id, std::pair<std::size_t, int>> owners;
  std::vector<ChurnOutcome> outcome(pattern.Groups.size());
  while (!due.empty() && due.top().AtS <= pattern.ForS) {
    const Due next = due.top();
    due.pop();
    const auto again = [&](std::size_t g, int m) {
      const ChurnGroup& asking = pattern.Groups[g];
      if (asking.ReopenAfterS && next.AtS + *asking.ReopenAfterS <= asking.ReopenUntilS) {
        due.push({next.AtS + *asking.ReopenAfterS, order++, g, m, {}});
      }
    };
    const ChurnGroup& group = pattern.Groups[next.Group];
    const bool checked = next.AtS >= group.CheckFromS;
    if (next.Leaving) {
      if (owners.erase(*next.Leaving) > 0) {
        slots.Release(name(next.Group, next.Member), *next.Leaving, SlotsAt(next.AtS));
        if (group.ReturnsAfterS) {
          due.push({next.AtS + *group.ReturnsAfterS, order++, next.Group, next.Member, {}});
        }
      }
      continue;
    }
    const auto [id, givenUp] = Ask(slots, name(next.Group, next.Member), next.AtS);
    if (!id) {
      EXPECT_TRUE(group.ReopenAfterS) << pattern.Name << ": " << name(next.Group, next.Member)
                                      << " refused at " << next.AtS << " s";
      again(next.Group, next.Member);
      continue;
    }
    if (checked) ++outcome[next.Group].Opened;
    owners.emplace(*id, std::pair(next.Group, next.Member));
    if (group.LeavesAfterS) {
      due.push({next.AtS + *group.LeavesAfterS, order++, next.Group, next.Member, *id});
    }
    EXPECT_LE(slots.Remembered(), pattern.Remembered) << pattern.Name;
    if (!givenUp) continue;
    const auto owner = owners.extract(static_cast<Slots::Id>(*givenUp)).mapped();
    if (next.AtS >= pattern.Groups[owner.first].CheckFromS) ++outcome[owner.first].Lost;
    again(owner.first, owner.second);
  }
  for (const auto& [id, owner] : owners) ++outcome[owner.first].Held;
  return outcome;
}

// Patterns of hosts that stay, reopen at once, stop reopening, come for a while or pass by once,
// played on the server's clock for seconds to minutes: whose seats go, who opens, and that an
// address that does not ask again (a newcomer, a seat that stays) is never refused.
TEST(SeatSlots, ThoseWhoStayKeepTheirSeatsAndNewcomersGetInWhateverOthersChurn) {
  // Ten seats open from the start, and ten newcomers, one a second, each reading for 0.9 s and
  // leaving, among hosts that ask again whenever their seat is closed or they are refused.
  const auto churnedBy = [](std::string name, std::size_t slotCount, std::string network,
                            char separator, ChurnGroup churners) {
    churners.Prefix = network + '2' + separator;
    return ChurnPattern{
        .Name = std::move(name),
        .SlotCount = slotCount,
        .ForS = 12,
        .Groups = {{.Prefix = network + '1' + separator, .Count = 10, .Lost = 0, .HeldAtEnd = 10},
                   std::move(churners),
                   {.Prefix = network + '3' + separator,
                    .Count = 10,
                    .OpensAtS = 2,
                    .EveryS = 1,
                    .LeavesAfterS = 0.9,
                    .Lost = 0,
                    .Opened = 10}}};
  };
  // Three slots: a seat that stays, a device that opens after it and closes its seat itself
  // after `heldS`, two that come while it is away and take the slots, then the device again,
  // `awayS` after it left, and a newcomer just after that. Whether the device loses its seat to
  // the newcomer says whether it came back as it stood (older than the two) or as a newcomer.
  const auto comesBack = [](std::string name, double heldS, double awayS, int lost) {
    const double backS = 5 + heldS + awayS;
    return ChurnPattern{.Name = std::move(name),
                        .SlotCount = 3,
                        .ForS = backS + 3,
                        .Groups = {{.Prefix = "10.0.1.", .Lost = 0, .HeldAtEnd = 1},
                                   {.Prefix = "10.0.2.",
                                    .OpensAtS = 5,
                                    .LeavesAfterS = heldS,
                                    .ReturnsAfterS = awayS,
                                    .Lost = lost},
                                   {.Prefix = "10.0.3.",
                                    .Count = 2,
                                    .OpensAtS = 5 + heldS + awayS / 2,
                                    .EveryS = awayS / 10},
                                   {.Prefix = "10.0.4.", .OpensAtS = backS + 2, .HeldAtEnd = 1}}};
  };
  const std::vector<ChurnPattern> patterns{
      churnedBy("stayers, newcomers and 50 hosts reopening at once, for 40 slots", 40, "10.0.", '.',
                {.Prefix = {}, .Count = 50, .OpensAtS = 0.5, .ReopenAfterS = 0.01}),
      churnedBy("the same from 400 IPv6 addresses, at the slots of a limit of 256", 192,
                "fd00::", ':', {.Prefix = {}, .Count = 400, .OpensAtS = 0.5, .ReopenAfterS = 0.25}),
      // Three hosts reopen for 20 s, then stop; one has a seat still. A seat leaves at 50 s, so
      // the first newcomer finds a free slot. Once the three's counts have faded, each newcomer
      // takes the place of the one before it, which opened after them.
      {.Name = "a host that stops reopening keeps its seat once its count has faded",
       .SlotCount = 10,
       .ForS = 110,
       .Groups = {{.Prefix = "10.0.1.", .Count = 8, .Lost = 0, .HeldAtEnd = 8},
                  {.Prefix = "10.0.4.", .LeavesAfterS = 50},
                  {.Prefix = "10.0.2.",
                   .Count = 3,
                   .OpensAtS = 1,
                   .ReopenAfterS = 0.1,
                   .ReopenUntilS = 20,
                   .Lost = 0,
                   .CheckFromS = 25,
                   .HeldAtEnd = 1},
                  {.Prefix = "10.0.3.",
                   .Count = 5,
                   .OpensAtS = 100,
                   .EveryS = 1,
                   .Lost = 4,
                   .HeldAtEnd = 1}}},
      // Opens at one instant count alike: the seat that came last goes, the ones there before
      // it keep theirs.
      {.Name = "equal histories: the newest seat gives up",
       .SlotCount = 5,
       .ForS = 1,
       .Groups = {{.Prefix = "10.0.1.", .Count = 4, .Lost = 0, .HeldAtEnd = 4},
                  {.Prefix = "10.0.2.", .Lost = 1},
                  {.Prefix = "10.0.3.", .Count = 3, .Lost = 2, .HeldAtEnd = 1}}},
      // 1,400 addresses, each opening once in the place of the one before, fill a table of 32,
      // but the counts of the hosts that reopen are kept over theirs, being the least faded, so
      // they are refused still.
      {.Name = "a bounded table under endless addresses keeps the counts of those that churn",
       .SlotCount = 40,
       .Remembered = 32,
       .ForS = 15,
       .Groups = {{.Prefix = "10.0.1.", .Count = 10, .Lost = 0, .HeldAtEnd = 10},
                  {.Prefix = "10.0.2.",
                   .Count = 35,
                   .OpensAtS = 0.5,
                   .ReopenAfterS = 0.01,
                   .Opened = 0,
                   .CheckFromS = 2},
                  {.Prefix = "fd00::", .Count = 1400, .OpensAtS = 1, .EveryS = 0.01}}},
      // Phones whose screens sleep: each closes its seat itself after 25 or 33 s and is back 1 s
      // later, again and again, while a host asks twice a second from an address it never used
      // before and holds what it gets. A phone comes back as it stood, older than the host's
      // seats: it is never refused, and never gives up its seat for them.
      {.Name = "devices that close their seats and come back keep them against fresh addresses",
       .SlotCount = 30,
       .ForS = 120,
       .Groups = {{.Prefix = "10.0.1.",
                   .Count = 5,
                   .EveryS = 0.2,
                   .LeavesAfterS = 25,
                   .ReturnsAfterS = 1,
                   .Lost = 0},
                  {.Prefix = "10.0.2.",
                   .Count = 5,
                   .OpensAtS = 1,
                   .EveryS = 0.2,
                   .LeavesAfterS = 33,
                   .ReturnsAfterS = 1,
                   .Lost = 0},
                  {.Prefix = "fd00::", .Count = 236, .OpensAtS = 2, .EveryS = 0.5}}},
      comesBack("a device back within minutes stands where it stood", 20, 200, 0),
      comesBack("a device back after ReturnWithin is a newcomer", 20, 400, 1),
      comesBack("a seat held less than StayedFor counts its return as an open", 5, 1, 1),
  };
  for (const auto& pattern : patterns) {
    const auto outcome = Play(pattern);
    for (std::size_t g = 0; g < pattern.Groups.size(); ++g) {
      const ChurnGroup& group = pattern.Groups[g];
      const std::string which = pattern.Name + ", " + group.Prefix + "*";
      if (group.Lost) {
        EXPECT_EQ(outcome[g].Lost, *group.Lost) << which;
      }
      if (group.Opened) {
        EXPECT_EQ(outcome[g].Opened, *group.Opened) << which;
      }
      EXPECT_GE(outcome[g].Held, group.HeldAtEnd) << which;
    }
  }
}

/// The rules kept plainly: every seat with its address and the order it came, and the times of
/// every address's opens that are still counted.
class SlotsModel {
 public:
  SlotsModel(std::optional<std::size_t> slots, std::size_t remembered)
      : slots_(slots), remembered_(remembered) {}

  /// Whether an ask opens, the address expected to give up its newest seat for it, and the
  /// addresses whose counts are too close to that one's for floating point to tell apart.
  struct Choice {
    bool Opens = false;
    std::optional<std::string> GivesUp;
    std::vector<std::string> AlsoFine;
    /// Whether its count and the one giving up's are too close to tell which is more.
    bool EitherOpens = false;
  };

  void SetSlots(std::optional<std::size_t> slots) { slots_ = slots; }
  /// Time is now `nowS`, and nothing more (a seat closing forgets nothing).
  void SetNow(double nowS) { nowS_ = nowS; }
  /// Time is now `nowS`: addresses holding none whose counts have faded below a negligible count,
  /// and that may no longer come back as they stood, are forgotten.
  void At(double nowS) {
    nowS_ = nowS;
    std::erase_if(opens_, [&](const auto& entry) {
      const bool forgotten = Held(entry.first) == 0 && ForgetAtS(entry.first) < nowS_;
      if (forgotten) left_.erase(entry.first);
      return forgotten;
    });
  }
  Choice Ask(const std::string& address) const {
    if (!slots_ || seats_.size() < *slots_) return {true, {}, {}};
    if (seats_.size() > *slots_) return {};
    const std::size_t mine = Held(address);
    const std::size_t holders = Holders() + (mine == 0 ? 1 : 0);
    if (mine * holders >= *slots_) return {};
    Choice choice = GiverUp(holders);
    choice.Opens = choice.GivesUp.has_value();
    // Refused when, once open, it would hold as many as the one giving up for it and holds some
    // already or has opened more lately.
    if (choice.Opens && Held(*choice.GivesUp) == mine + 1 && mine > 0) return {};
    if (choice.Opens && Held(*choice.GivesUp) == mine + 1) {
      const double asking = opens_.count(address) > 0 ? Count(address) : 0;
      const double givingUp = Count(*choice.GivesUp);
      choice.Opens = asking <= givingUp;
      choice.EitherOpens = asking != givingUp && std::abs(asking - givingUp) <= 1e-9 * givingUp;
    }
    return choice;
  }
  Choice GiveUpOne() const { return slots_ ? GiverUp(Holders() + 1) : Choice{}; }
  /// An open counts, but a device's return: holding none, having closed its seats itself after
  /// holding them StayedFor, within ReturnWithin.
  void Opened(const std::string& address, Slots::Id id) {
    const auto left = left_.find(address);
    const bool returning = Held(address) == 0 && left != left_.end() &&
                           nowS_ - left->second <= Seconds(Slots::ReturnWithin);
    if (Held(address) == 0) since_[address] = nowS_;
    if (left != left_.end()) left_.erase(left);
    seats_.emplace(id, address);
    auto& opens = opens_[address];
    if (!returning) opens.push_back(nowS_);
  }
  /// The seat `id` is closed by its client (`byItself`) or given up; the counts of addresses
  /// holding none are kept up to the bound, the one that would be forgotten soonest going first.
  void Release(Slots::Id id, bool byItself) {
    const auto seat = seats_.find(id);
    if (seat == seats_.end()) return;
    const std::string address = seat->second;
    seats_.erase(seat);
    if (Held(address) > 0) return;
    if (byItself && nowS_ - since_.at(address) >= Seconds(Slots::StayedFor)) {
      left_[address] = nowS_;
    }
    while (Remembered() > remembered_) {
      std::optional<std::pair<double, std::string>> soonest;
      for (const auto& [name, times] : opens_) {
        if (Held(name) == 0 && (!soonest || std::pair(ForgetAtS(name), name) < *soonest)) {
          soonest.emplace(ForgetAtS(name), name);
        }
      }
      opens_.erase(soonest->second);
      left_.erase(soonest->second);
    }
  }
  Slots::Id Newest(const std::string& address) const {
    Slots::Id newest = 0;
    for (const auto& [id, owner] : seats_) {
      if (owner == address) newest = id;
    }
    return newest;
  }
  std::size_t Remembered() const {
    return static_cast<std::size_t>(std::count_if(
        opens_.begin(), opens_.end(), [&](const auto& entry) { return Held(entry.first) == 0; }));
  }
  std::map<std::string, std::size_t> Counts() const {
    std::map<std::string, std::size_t> counts;
    for (const auto& [id, owner] : seats_) ++counts[owner];
    return counts;
  }
  std::size_t Held() const { return seats_.size(); }

 private:
  std::size_t Held(const std::string& address) const {
    return static_cast<std::size_t>(std::count_if(
        seats_.begin(), seats_.end(), [&](const auto& seat) { return seat.second == address; }));
  }
  std::size_t Holders() const { return Counts().size(); }
  template <typename Duration>
  static double Seconds(Duration span) {
    return std::chrono::duration<double>(span).count();
  }
  /// When an address holding none is forgotten: once its count is below a negligible one, and
  /// ReturnWithin has passed since it closed its seats itself after a while.
  double ForgetAtS(const std::string& address) const {
    const double halfLifeS = Seconds(Slots::ChurnHalfLife);
    double at = nowS_ + halfLifeS * std::log2(Count(address) / Slots::NegligibleOpens);
    const auto left = left_.find(address);
    if (left != left_.end()) at = std::max(at, left->second + Seconds(Slots::ReturnWithin));
    return at;
  }
  /// Its opens lately: each weighs half as much every half-life after it.
  double Count(const std::string& address) const {
    const double halfLifeS = std::chrono::duration<double>(Slots::ChurnHalfLife).count();
    double count = 0;
    for (const double openedS : opens_.at(address)) {
      count += std::exp2(-(nowS_ - openedS) / halfLifeS);
    }
    return count;
  }
  /// The address that gives up a seat for a newcomer when `holders` share the slots: the one
  /// holding most, when past its share; among those holding alike, the one with the most opens
  /// lately, then the one whose newest seat came last.
  Choice GiverUp(std::size_t holders) const {
    const auto counts = Counts();
    std::size_t most = 0;
    for (const auto& [address, held] : counts) most = std::max(most, held);
    if (most == 0 || most * holders <= *slots_) return {};
    std::optional<std::tuple<double, Slots::Id, std::string>> best;
    for (const auto& [address, held] : counts) {
      if (held != most) continue;
      const std::tuple candidate(Count(address), Newest(address), address);
      if (!best || candidate > *best) best = candidate;
    }
    Choice choice{true, std::get<2>(*best), {}};
    const double bestCount = std::get<0>(*best);
    for (const auto& [address, held] : counts) {
      const double count = held == most ? Count(address) : 0;
      if (held == most && count != bestCount && std::abs(count - bestCount) <= 1e-9 * bestCount) {
        choice.AlsoFine.push_back(address);
      }
    }
    return choice;
  }

  std::optional<std::size_t> slots_;
  const std::size_t remembered_;
  double nowS_ = 0;
  std::map<Slots::Id, std::string> seats_;
  std::map<std::string, std::vector<double>> opens_;
  /// When each address took the first of the seats it holds.
  std::map<std::string, double> since_;
  /// When an address holding none closed its seats itself after holding them a while.
  std::map<std::string, double> left_;
};

// Seats of a few addresses, and of many that hold one each, come and go at random over seconds
// and minutes, the bound moves, this PC takes seats, and a host whose seat is given up often
// reopens at once; each ask is checked against the plain rules: whether it opens, which seat is
// given up for it (or for this PC), every address's count and the counts remembered after it.
TEST(SeatSlots, AgreesWithThePlainRulesOnRandomSeatsComingAndGoing) {
  std::mt19937 random(aislewing::test::TestSeed("SeatSlots"));
  for (const std::size_t capacity : {1u, 5u, 16u}) {
    constexpr std::size_t Remembered = 6;
    Slots slots(capacity, Remembered);
    SlotsModel model(capacity, Remembered);
    // A server that has run for days: the counts' form holds far from the clock's start.
    double nowS = 1e6;
    std::vector<std::pair<std::string, Slots::Id>> open;
    std::vector<std::string> reopening;
    const auto checkGivenUp = [&](const SlotsModel::Choice& expected,
                                  const std::optional<std::pair<int, std::string>>& givenUp,
                                  int step) {
      ASSERT_EQ(givenUp.has_value(), expected.GivesUp.has_value()) << "step " << step;
      if (!givenUp) return;
      const auto& fine = expected.AlsoFine;
      ASSERT_TRUE(givenUp->second == *expected.GivesUp ||
                  std::find(fine.begin(), fine.end(), givenUp->second) != fine.end())
          << "step " << step << ": " << givenUp->second << " gave up, not " << *expected.GivesUp;
      const auto id = static_cast<Slots::Id>(givenUp->first);
      ASSERT_EQ(id, model.Newest(givenUp->second)) << "step " << step;
      model.Release(id, false);
      std::erase_if(open, [&](const auto& seat) { return seat.second == id; });
      if (random() % 2 == 0) reopening.push_back(givenUp->second);
    };
    for (int step = 0; step < 4000; ++step) {
      const unsigned pace = random() % 100;
      if (pace >= 98) {
        nowS += 10 + random() % 50;
      } else if (pace >= 60) {
        nowS += (random() % 300'000'000) * 1e-9;
      }
      const unsigned what = random() % 24;
      if (what == 0) {
        std::optional<std::size_t> bound;
        if (random() % 8 != 0) bound = capacity + random() % 5 - std::min<std::size_t>(capacity, 2);
        slots.SetSlots(bound);
        model.SetSlots(bound);
      } else if (what == 1) {
        model.At(nowS);
        const auto expected = model.GiveUpOne();
        ASSERT_NO_FATAL_FAILURE(checkGivenUp(expected, slots.GiveUpOne(SlotsAt(nowS)), step));
      } else if (what < 9 && !open.empty()) {
        const std::size_t k = random() % open.size();
        model.SetNow(nowS);
        // Still open, so never given up: it held its slot until now.
        ASSERT_TRUE(slots.Release(open[k].first, open[k].second, SlotsAt(nowS))) << "step " << step;
        model.Release(open[k].second, true);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
      } else if (random() % 20 == 0) {
        const auto [id, givenUp] = Ask(slots, "pc", nowS, true);
        ASSERT_TRUE(id) << "step " << step;
        ASSERT_FALSE(givenUp) << "step " << step;
        open.emplace_back("pc", *id);
      } else {
        // A host reopening at once, or mostly a few flooding addresses, sometimes one of many.
        std::string address;
        if (!reopening.empty() && random() % 2 == 0) {
          address = reopening.back();
          reopening.pop_back();
        } else {
          address = random() % 4 == 0 ? "many" + std::to_string(random() % 40)
                                      : std::string(1, static_cast<char>('a' + random() % 4));
        }
        model.At(nowS);
        const auto expected = model.Ask(address);
        const auto taken = slots.Take(address, false, SlotsAt(nowS),
                                      [](Slots::Id id) { return static_cast<int>(id); });
        if (!expected.EitherOpens) {
          ASSERT_EQ(taken.has_value(), expected.Opens) << "step " << step << ", " << address;
        }
        if (taken) {
          model.Opened(address, taken->Mine);
          open.emplace_back(address, taken->Mine);
          ASSERT_NO_FATAL_FAILURE(checkGivenUp(expected, taken->GivenUp, step));
        }
      }
      ASSERT_EQ(slots.Held(), model.Held()) << "step " << step;
      ASSERT_EQ(slots.Remembered(), model.Remembered()) << "step " << step;
      auto counts = model.Counts();
      for (const auto& [address, id] : open) {
        if (address == "pc") ++counts["pc"];
      }
      const auto held = slots.Counts();
      ASSERT_EQ(std::map(held.begin(), held.end()), counts) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace aislewing::host::detail
