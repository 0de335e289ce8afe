/*
 * Checks how pop-ups are chosen for a flight and when each is on display. RouteTimeline turns
 * route points into matching lists of kilometres and minutes; the picker uses it to turn the
 * stretch where a place is in range into a window of five-second slots. Choose runs that whole
 * path from entries to picks, while the DisplayTest cases hand ready-made windows to the Planner
 * to test its display and ranking rules alone. In the Planner, candidates must be added before
 * Simulate shows them, and a later replay builds on an earlier run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pois/PoiPicker.hpp"
#include "pois/RouteTimeline.hpp"
#include "sim/Geo.hpp"

namespace aislewing::pois {
namespace {

using Candidate = PoiPicker::Candidate;
using Pick = PoiPicker::Pick;

// Km along the equator from longitude 0 to `degrees`.
double EquatorKm(double degrees) {
  return sim::Geo::DistanceKm(0, 0, 0, degrees);
}

// Straight east along the equator at constant speed, since there are just two points with a time
// each. Those times settle the timeline, so no planned duration is needed.
RouteTimeline Flight(double degrees, double seconds) {
  return RouteTimeline::Build({{0, 0}, {0, degrees}}, std::vector<double>{0, seconds},
                              std::nullopt);
}

// The position stays at its default because the picker is given distances along and off the route
// separately, in its entries.
Poi Sight(std::string id, std::string type, std::int32_t sitelinks) {
  Poi poi;
  poi.Id = std::move(id);
  poi.Type = std::move(type);
  poi.Sitelinks = sitelinks;
  return poi;
}

TEST(PoiPicker, PopUpDistanceTierAndSlotRules) {
  struct Case {
    double OffsetKm;
    double PopupKm;
  };
  // Up to 60 km off the route the distance is a flat 60. Beyond that the values follow the
  // straight line to a place 60 km ahead, rounded to 0.1 km: for 80 km off, the root of 80² + 60²
  // is 100; for 100 km off, 116.62 becomes 116.6. The side, given by the sign, makes no
  // difference.
  for (const Case& c : {Case{0, 60}, Case{60, 60}, Case{-60, 60}, Case{80, 100}, Case{-80, 100},
                        Case{100, 116.6}, Case{200, 208.8}}) {
    EXPECT_DOUBLE_EQ(PoiPicker::PopupKm(c.OffsetKm), c.PopupKm) << c.OffsetKm;
  }
  struct SlotCase {
    double Minutes;
    std::int32_t Slot;
  };
  // A slot lasts 5 s, a twelfth of a minute, and part of a slot rounds up: 1.01 minutes are 12.12
  // slots, hence 13. Negative times and NaN give 0, and huge ones stop at the largest int32.
  for (const SlotCase& c :
       {SlotCase{0, 0}, SlotCase{1.0 / 12, 1}, SlotCase{1, 12}, SlotCase{1.01, 13}, SlotCase{-5, 0},
        SlotCase{std::numeric_limits<double>::quiet_NaN(), 0},
        SlotCase{1e12, std::numeric_limits<std::int32_t>::max()}, SlotCase{-INFINITY, 0}}) {
    EXPECT_EQ(PoiPicker::SlotOf(c.Minutes), c.Slot) << c.Minutes;
  }
  // With the same 50 sitelinks, a city and a river score a fifth of what the castle does.
  EXPECT_EQ(PoiPicker::Score(Sight("Q1", "city", 50)), 10);
  EXPECT_EQ(PoiPicker::Score(Sight("Q1", "river", 50)), 10);
  EXPECT_EQ(PoiPicker::Score(Sight("Q1", "castle", 50)), 50);
}

TEST(RouteTimeline, TimesComeFromThePointsThenThePlanThenTheCruiseSpeed) {
  const std::vector<sim::LatLon> points = {{0, 0}, {0, 1}, {0, 2}};
  const double km = EquatorKm(1);
  struct Case {
    const char* Name;
    std::optional<std::vector<double>> Seconds;
    std::optional<double> Planned;
    std::vector<double> Minutes;
  };
  // Point times are used if there is one per point and they keep rising. Otherwise the planned
  // time is shared out by distance, so 3000 s puts the middle point at 25 minutes; without a plan
  // above zero, a speed of 780 km/h sets the pace.
  const Case cases[] = {
      {"per-point times", std::vector<double>{0, 600, 1200}, 3000, {0, 10, 20}},
      {"times out of order", std::vector<double>{0, 700, 600}, 3000, {0, 25, 50}},
      {"a count that differs", std::vector<double>{0, 600}, 3000, {0, 25, 50}},
      {"a zero after the first", std::vector<double>{0, 0, 600}, 3000, {0, 25, 50}},
      {"no plan",
       std::vector<double>{0, 700, 600},
       std::nullopt,
       {0, km / 780 * 60, 2 * km / 780 * 60}},
      {"a plan of zero", std::nullopt, 0, {0, km / 780 * 60, 2 * km / 780 * 60}},
  };
  for (const Case& c : cases) {
    const RouteTimeline timeline = RouteTimeline::Build(points, c.Seconds, c.Planned);
    ASSERT_EQ(timeline.Minutes().size(), 3u) << c.Name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(timeline.Minutes()[i], c.Minutes[i], 1e-9) << c.Name << " point " << i;
    }
    EXPECT_NEAR(timeline.Km()[2], 2 * km, 1e-9);
  }
  // Routes with fewer than two points still give two entries in each list, so code that reads a
  // first and a last value has both. The single point's own 30 s win over the 600 s plan, and
  // without points the plan is ignored.
  const RouteTimeline single = RouteTimeline::Build({{50, 10}}, std::vector<double>{30}, 600);
  EXPECT_EQ(single.Km(), (std::vector<double>{0, 0}));
  EXPECT_EQ(single.Minutes(), (std::vector<double>{0, 0.5}));
  const RouteTimeline none = RouteTimeline::Build({}, std::nullopt, 600);
  EXPECT_EQ(none.Km(), (std::vector<double>{0, 0}));
  EXPECT_EQ(none.Minutes(), (std::vector<double>{0, 0}));
}

TEST(RouteTimeline, InterpolatesPiecewiseAndClampsAtTheEnds) {
  // The repeated 10 makes a jump from 1 to 5. Exactly at 10 the earlier value, 1, is returned; at
  // 15 the segment after the jump counts, halfway from 5 to 6.
  const std::vector<double> xs = {0, 10, 10, 20};
  const std::vector<double> ys = {0, 1, 5, 6};
  struct Case {
    double X, Y;
  };
  for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{5, 0.5}, Case{10, 1}, Case{15, 5.5},
                        Case{20, 6}, Case{25, 6}}) {
    EXPECT_DOUBLE_EQ(RouteTimeline::Interpolate(xs, ys, c.X), c.Y) << c.X;
  }
}

TEST(PoiPicker, AWindowMustSpanAMinute) {
  // 6 slots per km for 12 slots and 5.5 for 11: a place 60 km out shows from abeam to 2 km past.
  const Poi castle = Sight("Q1", "castle", 500);
  for (const double perKm : {6.0, 5.5}) {
    // Seconds are kilometres times slots per kilometre times 5 s per slot. The 2 km window then
    // lasts 12 slots, exactly a minute, or 11, which is too short to pick.
    const RouteTimeline timeline = Flight(1, EquatorKm(1) * perKm * 5);
    const auto result = PoiPicker::Choose({{&castle, 50, 60}}, timeline);
    // A pick holds the index of the entry and its pop-up distance in km.
    const std::vector<Pick> expected =
        perKm == 6.0 ? std::vector<Pick>{{0, 60}} : std::vector<Pick>{};
    EXPECT_EQ(*result.Picks, expected) << perKm << " slots per km";
  }
}

// A planner over a short straight route with hand-made windows, for the display rules.
class DisplayTest : public ::testing::Test {
 protected:
  // The window is half-open: `to` is the first slot in which the place may no longer show, as the
  // "window ends" case proves with slots 19 and 20. Tier and Score keep their defaults unless a
  // test sets them.
  static Candidate Window(std::int32_t index, std::int32_t from, std::int32_t to,
                          double alongKm = 0, bool everyday = false) {
    Candidate candidate;
    candidate.Index = index;
    candidate.Id = "Q" + std::to_string(index);
    candidate.AlongKm = alongKm;
    candidate.Everyday = everyday;
    candidate.From = from;
    candidate.To = to;
    return candidate;
  }

  RouteTimeline timeline_ = Flight(1, 600);  // 10 minutes, 120 slots
};

TEST_F(DisplayTest, APopUpGivesWayAfterAMinuteOnlyToAWaitingOneAndLeavesAfterFive) {
  struct Case {
    const char* Name;
    std::vector<Candidate> Picks;
    std::vector<std::pair<std::int32_t, std::int32_t>> SlotShows;
  };
  const double farKm = EquatorKm(1);
  // A shown index of -1 means an empty display. In "another waits", place 0 gives way at slot 12
  // and place 1 runs its 60 slots to 71; place 0 doesn't return at 72 although its window is still
  // open. In "castle before city", the place that isn't everyday goes first even though it lies
  // farther along.
  const Case cases[] = {
      {"alone", {Window(0, 0, 100)}, {{59, 0}, {60, -1}}},
      {"window ends", {Window(0, 0, 20)}, {{19, 0}, {20, -1}}},
      {"another waits",
       {Window(0, 0, 100), Window(1, 5, 100)},
       {{11, 0}, {12, 1}, {71, 1}, {72, -1}}},
      {"castle before city",
       {Window(0, 0, 50, 0, true), Window(1, 0, 50, farKm, false)},
       {{0, 1}, {11, 1}, {12, 0}}},
      {"nearest first", {Window(0, 0, 50, farKm), Window(1, 0, 50, 0)}, {{0, 1}, {12, 0}}},
  };
  for (const Case& c : cases) {
    PoiPicker::Planner planner(c.Picks, timeline_, 120);
    for (const Candidate& candidate : planner.Candidates()) planner.Add(candidate);
    // With no earlier run to build on, this plays the whole flight from slot 0 and serves as the
    // reference for the replays.
    const auto run = planner.Simulate(nullptr, 0);
    for (const auto& [slot, index] : c.SlotShows) {
      EXPECT_EQ(run.Shown[static_cast<std::size_t>(slot)], index) << c.Name << " slot " << slot;
    }
    // A replay started later from this one gives the same display.
    for (std::int32_t start : {1, 12, 60, 119, 120}) {
      // The starts include slot 12, where one pop-up can replace another, and 120, the end, where
      // nothing is left to play. Seen is compared as well as Shown, so the replay must also agree
      // on which places have had their turn.
      const auto again = planner.Simulate(&run, start);
      EXPECT_EQ(again.Shown, run.Shown) << c.Name << " from " << start;
      EXPECT_EQ(again.Seen, run.Seen) << c.Name << " from " << start;
    }
  }
}

// A lower tier beats any score: at slot 2 `close` with 10 wins over `far` with 1000. What counts
// is the room left from the slot asked about, at least 12 slots, and a candidate already added is
// passed over. Null means that nothing fits.
TEST_F(DisplayTest, BestAtPrefersTierThenScoreAndSkipsShortAndPickedWindows) {
  Candidate far = Window(0, 0, 100);
  far.Tier = 1;
  far.Score = 1000;
  Candidate close = Window(1, 2, 100);
  close.Score = 10;
  Candidate closer = Window(2, 3, 14);  // ends too soon for slot 3 onwards
  closer.Score = 500;
  Candidate twin = Window(3, 4, 100);
  twin.Score = 10;
  twin.Id = "Q0";  // same score and sitelinks as `close`: the id decides
  PoiPicker::Planner planner({far, close, closer, twin}, timeline_, 120);
  EXPECT_EQ(planner.BestAt(0)->Index, 0);
  EXPECT_EQ(planner.BestAt(2)->Index, 1);
  EXPECT_EQ(planner.BestAt(3)->Index, 1) << "3 to 14 is 11 slots";
  EXPECT_EQ(planner.BestAt(4)->Index, 3);
  planner.Add(planner.Candidates()[3]);
  EXPECT_EQ(planner.BestAt(4)->Index, 1);
  EXPECT_EQ(planner.BestAt(101), nullptr);
}

TEST(PoiPicker, EmptyAndFullDisplays) {
  // One minute is 12 slots, room for exactly one pick. The castle at the end of the 11 km route is
  // within 60 km from the start, so its window covers the whole flight.
  const RouteTimeline oneMinute = Flight(0.1, 60);
  const Poi castle = Sight("Q1", "castle", 500);
  const auto none = PoiPicker::Choose({}, oneMinute);
  EXPECT_TRUE(none.Picks->empty());
  EXPECT_EQ(none.Filled, 0);
  const auto full = PoiPicker::Choose({{&castle, EquatorKm(0.1), 0}}, oneMinute);
  EXPECT_EQ(*full.Picks, (std::vector<Pick>{{0, 60}}));
  EXPECT_EQ(full.Filled, 1);
  const auto tooShort = PoiPicker::Choose({{&castle, EquatorKm(0.1), 0}}, Flight(0.1, 59));
  EXPECT_TRUE(tooShort.Picks->empty()) << "under a minute the target is 0";
}

TEST(PoiPicker, AGoldenTwentyMinuteFlight) {
  // About 256 km in 20 minutes: 240 slots, 20 picks wanted.
  const RouteTimeline timeline = Flight(2.3, 1200);
  const std::vector<Poi> places = {
      Sight("Q10", "city", 400),     Sight("Q11", "castle", 90),    Sight("Q12", "lake", 300),
      Sight("Q13", "airport", 200),  Sight("Q14", "mountain", 800), Sight("Q15", "castle", 90),
      Sight("Q16", "capital", 2000), Sight("Q17", "river", 600),    Sight("Q18", "island", 40),
      Sight("Q19", "castle", 120),
  };
  // Kilometres along the route, then the signed distance off it, in the order of `places`; the
  // picks below refer to these positions.
  const std::vector<std::pair<double, double>> positions = {
      {10, 5},   {30, -40}, {55, 90},   {80, 20},  {100, -150},
      {120, 10}, {150, 30}, {175, -70}, {200, 55}, {240, -10},
  };
  // Entries point into `places`, which must outlive them and must not reallocate while they are in
  // use.
  std::vector<PoiPicker::Entry> entries;
  for (std::size_t i = 0; i < places.size(); ++i) {
    entries.push_back({&places[i], positions[i].first, positions[i].second});
  }
  const auto result = PoiPicker::Choose(entries, timeline);
  // The city at 10 km loses slot 0 to the castle and then crowds it; the lake and the mountain
  // lie farther out than the close places of their slots; the river pops up 92.2 km out.
  EXPECT_EQ(*result.Picks,
            (std::vector<Pick>{{1, 60}, {3, 60}, {5, 60}, {6, 60}, {7, 92.2}, {8, 60}, {9, 60}}));
  // All but 12 of the 240 slots show something, which leaves one minute empty.
  EXPECT_DOUBLE_EQ(result.Filled, 228.0 / 240);
}

TEST(PoiPicker, ABogusPlanOfAThousandMillionSecondsIsPlannedForOneDay) {
  const std::vector<sim::LatLon> route = {{0, 0}, {0, 2.3}};
  const RouteTimeline timeline = RouteTimeline::Build(route, std::nullopt, 1e9);
  const Poi castle = Sight("Q1", "castle", 500);
  const Poi beyond = Sight("Q2", "castle", 900);
  // At this pace the aircraft covers about 0.02 km in a day. The castle is in range from the
  // start, but the place at 100 km never comes within its 60 km during the planned day, so its
  // higher sitelink count doesn't help.
  const auto result = PoiPicker::Choose({{&castle, 0.01, 0}, {&beyond, 100, 0}}, timeline);
  EXPECT_EQ(*result.Picks, (std::vector<Pick>{{0, 60}}));
  // One pop-up of five minutes in a day of 17 280 slots.
  EXPECT_DOUBLE_EQ(result.Filled, 60.0 / 17280);
}

}  // namespace
}  // namespace aislewing::pois
