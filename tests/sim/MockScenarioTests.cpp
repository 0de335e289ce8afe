/*
 * Tests where a MockScenario comes from: the two shared built-in flights, the choice between them
 * by route name, and a scenario made from a FlightPlan, with a manual clock supplying the time
 * when the plan has none. The built-in ones are handed out as shared constant objects, so a test
 * that wants to change one copies it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "sim/MockScenario.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::sim {
namespace {

using aislewing::test::ManualClock;

TEST(MockScenario, BuiltInFliesGdanskToAmsterdam) {
  const MockScenario& s = *MockScenario::BuiltIn();
  EXPECT_EQ(s.Id, "epgd-eham");
  EXPECT_EQ(s.Origin.Icao, "EPGD");
  EXPECT_EQ(s.Destination.Icao, "EHAM");
  EXPECT_EQ(s.Destination.ElevationFt, -11);
  // NaN equals nothing, itself included, so EXPECT_EQ cannot test for it.
  EXPECT_TRUE(std::isnan(s.Origin.StandHeading));
  EXPECT_EQ(s.Aircraft.Engines, 2);
  EXPECT_EQ(s.CruiseAltFt, 36000);
  // Time of day in UTC as a duration since midnight, here 31,200 s.
  EXPECT_EQ(s.ScheduledOffBlockUtc, std::chrono::hours(8) + std::chrono::minutes(40));
  EXPECT_EQ(s.BoardingSeconds, 1500);
  EXPECT_EQ(s.Path, nullptr);
  EXPECT_EQ(s.Plan, nullptr);
}

TEST(MockScenario, ReversedSwapsTheAirportsAndKeepsTheRest) {
  MockScenario reversed = *MockScenario::Reversed();
  EXPECT_EQ(reversed.Id, "eham-epgd");
  EXPECT_EQ(reversed.Origin, MockScenario::BuiltIn()->Destination);
  // Gdansk carries a NaN StandHeading, so this holds only if airport equality takes two NaNs as
  // the same.
  EXPECT_EQ(reversed.Destination, MockScenario::BuiltIn()->Origin);
  // Undoing the two known differences and comparing the whole shows that nothing else changed,
  // including fields added later, provided equality covers them.
  reversed.Id = "epgd-eham";
  std::swap(reversed.Origin, reversed.Destination);
  EXPECT_EQ(reversed, *MockScenario::BuiltIn()) << "aircraft, schedule and step lengths stay";
}

TEST(MockScenario, ForRouteChoosesByTrimmedUpperCasedName) {
  struct Case {
    std::optional<std::string_view> Route;
    // Points at the shared pointer itself. The check compares addresses, so ForRoute has to hand
    // out the shared scenario and not an equal copy.
    const std::shared_ptr<const MockScenario>* Expected;
  };
  // No route and an empty one both choose the built-in flight; spaces and tabs around a name are
  // dropped.
  const Case cases[] = {
      {std::nullopt, &MockScenario::BuiltIn()}, {"", &MockScenario::BuiltIn()},
      {"EPGD-EHAM", &MockScenario::BuiltIn()},  {"  eham-epgd\t", &MockScenario::Reversed()},
      {"EHAM-EPGD", &MockScenario::Reversed()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MockScenario::ForRoute(c.Route), *c.Expected) << c.Route.value_or("(null)");
  }
}

TEST(MockScenario, ForRouteRefusesOtherRoutesNamingThemInUpperCase) {
  try {
    MockScenario::ForRoute(" epgd-loww ");
    // Without this line a call that throws nothing would pass the test.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unknown MockRoute 'EPGD-LOWW'. Use EPGD-EHAM or EHAM-EPGD.");
  }
}

TEST(MockScenario, EnginesForMatchesTypesExactly) {
  // Unlike route names, types are not upper-cased: "a388" is unknown and gets the default of two
  // engines, as do an empty and an absent type.
  const std::pair<std::optional<std::string_view>, int> cases[] = {
      {"B748", 4}, {"A388", 4}, {"A346", 4}, {"a388", 2},       {"MD11", 3},
      {"DC10", 3}, {"A320", 2}, {"", 2},     {std::nullopt, 2},
  };
  for (const auto& [type, engines] : cases) {
    EXPECT_EQ(MockScenario::EnginesFor(type), engines) << type.value_or("(null)");
  }
}

// A plan with every field that FromPlan reads filled in. Each call makes a new route list, so the
// plans of two calls are not equal.
FlightPlan SimBriefPlan() {
  FlightPlan plan;
  plan.Source = "simbrief";
  plan.OfpId = "ABC123";
  plan.Origin = {"EPGD", "GDN", "Gdansk", 54.38, 18.47, 489, 120};
  plan.Destination = {"LOWW", "VIE", "Vienna", 48.11, 16.57, 600, 120};
  plan.AircraftIcao = "B748";
  plan.Registration = "D-ABYA";
  plan.CruiseAltFt = 38000;
  plan.ScheduledOut = DateTimeOffset::FromParts(2024, 3, 10, 23, 30, 0, 0, 120);
  plan.Route = std::make_shared<const FlightPlan::RouteList>(
      FlightPlan::RouteList{{"EPGD", 54.38, 18.47, 0, 489},
                                    {"WAY", 51.0, 17.5, 1800, 38000},
                                    {"LOWW", 48.11, 16.57, 5400, 600}});
  return plan;
}

TEST(MockScenario, FromPlanFliesThePlan) {
  ManualClock clock;
  auto plan = std::make_shared<const FlightPlan>(SimBriefPlan());
  const auto scenario = MockScenario::FromPlan(plan, clock);

  // The OFP id goes in lower case: "ABC123" becomes "plan-abc123".
  EXPECT_EQ(scenario->Id, "plan-abc123");
  EXPECT_EQ(scenario->Aircraft.Title, "Aislewing Mock B748");
  EXPECT_EQ(scenario->Aircraft.AtcModel, "B748");
  EXPECT_EQ(scenario->Aircraft.AtcId, "D-ABYA");
  EXPECT_EQ(scenario->Aircraft.Engines, 4);
  EXPECT_EQ(scenario->Origin.Icao, "EPGD");
  EXPECT_EQ(scenario->Origin.ElevationFt, 489);
  EXPECT_EQ(scenario->Origin.StandOffsetBearing, 90);
  // The plan has IATA codes and names, but the scenario's airports leave them empty.
  EXPECT_FALSE(scenario->Origin.Iata.has_value());
  EXPECT_FALSE(scenario->Destination.Name.has_value());
  EXPECT_EQ(scenario->CruiseAltFt, 38000);
  // 23:30 at +02:00 is 21:30 UTC of the same day.
  EXPECT_EQ(scenario->ScheduledOffBlockUtc, std::chrono::hours(21) + std::chrono::minutes(30));
  EXPECT_EQ(scenario->Date,
            DateTimeOffset::FromParts(2024, 3, 10, 0, 0, 0).Ticks / DateTimeOffset::TicksPerDay);
  ASSERT_NE(scenario->Path, nullptr);
  // The path takes all three route points, both airports included.
  ASSERT_EQ(scenario->Path->size(), 3u);
  EXPECT_EQ((*scenario->Path)[1], (LatLon{51.0, 17.5}));
  // Compares pointers: the scenario keeps the given plan and does not copy it.
  EXPECT_EQ(scenario->Plan, plan);
  EXPECT_EQ(scenario->ColdDarkSeconds, 300);
  EXPECT_EQ(scenario->RunwayHoldSeconds, 60);
}

TEST(MockScenario, FromPlanFillsWhatThePlanLacks) {
  // With no scheduled time in the plan, both the off-block time and the date come from this clock.
  ManualClock clock(DateTimeOffset::FromParts(2024, 6, 1, 12, 34, 56));
  FlightPlan bare = SimBriefPlan();
  bare.OfpId.reset();
  bare.AircraftIcao.reset();
  bare.Registration.reset();
  // Present but too low to be taken as a cruise altitude, so the scenario falls back to 36000.
  bare.CruiseAltFt = 900;
  bare.ScheduledOut.reset();
  bare.Route = std::make_shared<const FlightPlan::RouteList>();
  const auto scenario =
      MockScenario::FromPlan(std::make_shared<const FlightPlan>(bare), clock);

  // Without an OFP id the two ICAO codes, in lower case, name the scenario.
  EXPECT_EQ(scenario->Id, "plan-epgd-loww");
  EXPECT_EQ(scenario->Aircraft.AtcModel, "A320");
  EXPECT_EQ(scenario->Aircraft.AtcId, "SP-MCK");
  EXPECT_EQ(scenario->CruiseAltFt, 36000);
  // The current time is taken to the second, not rounded to a schedule mark.
  EXPECT_EQ(scenario->ScheduledOffBlockUtc,
            std::chrono::hours(12) + std::chrono::minutes(34) + std::chrono::seconds(56));
  EXPECT_EQ(scenario->Date,
            DateTimeOffset::FromParts(2024, 6, 1, 0, 0, 0).Ticks / DateTimeOffset::TicksPerDay);
  // An empty route gives an empty path, whereas the built-in scenario has a null one.
  ASSERT_NE(scenario->Path, nullptr);
  EXPECT_TRUE(scenario->Path->empty());
}

TEST(MockScenario, EqualityComparesThePathByIdentityAndThePlanByValue) {
  MockScenario a = *MockScenario::BuiltIn();
  a.Path = std::make_shared<const MockScenario::PathList>(MockScenario::PathList{{1, 2}});
  MockScenario b = a;
  EXPECT_EQ(a, b);
  // The same points in another list: unequal, since the pointer is what counts.
  b.Path = std::make_shared<const MockScenario::PathList>(*a.Path);
  EXPECT_NE(a, b);

  // Makes both share one path again, so that the plans are the only difference left to compare.
  b = a;
  a.Plan = std::make_shared<const FlightPlan>(SimBriefPlan());
  // Copies the plan object but shares its route list. Calling SimBriefPlan() again would make a
  // second list and the scenarios unequal.
  b.Plan = std::make_shared<const FlightPlan>(*a.Plan);
  EXPECT_EQ(a, b) << "two copies of one plan share its route list";
}

}  // namespace
}  // namespace aislewing::sim
