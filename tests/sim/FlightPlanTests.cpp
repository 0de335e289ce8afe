/*
 * Tests a flight plan's derived texts, equality and printing on a small hand-made plan, then the
 * plan that FromMock lays out from a scenario. The second half runs a MockFlight of the same
 * scenario and start day beside the plan, so a change to the flight's timing or route has to reach
 * the plan as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "sim/FlightPlan.hpp"
#include "sim/MockFlight.hpp"
#include "sim/MockScenario.hpp"

namespace aislewing::sim {
namespace {

const std::int32_t kPlanStartDay = static_cast<std::int32_t>(
    DateTimeOffset::FromParts(2024, 6, 1, 0, 0, 0).Ticks / DateTimeOffset::TicksPerDay);

// Leaves Route as the plan's default; a test of the route-based identity passes nullopt for
// `ofpId`.
FlightPlan Plan(std::optional<std::string> iata, std::optional<std::string> icao,
                std::optional<std::string> number, std::optional<std::string> ofpId = "123") {
  FlightPlan plan;
  plan.Source = "simbrief";
  plan.OfpId = std::move(ofpId);
  plan.AirlineIata = std::move(iata);
  plan.AirlineIcao = std::move(icao);
  plan.FlightNumber = std::move(number);
  plan.Origin.Icao = "EPGD";
  plan.Destination.Icao = "EHAM";
  return plan;
}

TEST(FlightPlan, DisplayFlightNumberPrefersTheIataCode) {
  struct Case {
    FlightPlan Plan;
    std::optional<std::string> Expected;
  };
  // Without a number there is no result, whatever codes are set. In the last case "kl", a space
  // and " 12 " are joined and lose just the trailing space: case and the inner double space stay.
  const Case cases[] = {
      {Plan("KL", "KLM", "1362"), "KL 1362"},
      {Plan(std::nullopt, "KLM", "1362"), "KLM 1362"},
      {Plan(std::nullopt, std::nullopt, "123"), "123"},
      {Plan("KL", "KLM", std::nullopt), std::nullopt},
      {Plan("kl", std::nullopt, " 12 "), "kl  12"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Plan.DisplayFlightNumber(), c.Expected);
}

TEST(FlightPlan, IdentityNamesTheSourceAndOfpOrTheRoute) {
  EXPECT_EQ(Plan("KL", "KLM", "1362").Identity(), "simbrief:123");
  EXPECT_EQ(Plan("KL", "KLM", "1362", std::nullopt).Identity(), "simbrief:EPGD-EHAM-1362");
  EXPECT_EQ(Plan("KL", "KLM", std::nullopt, std::nullopt).Identity(), "simbrief:EPGD-EHAM-");
}

TEST(FlightPlan, EqualityTakesTheRouteByIdentityAndTimesByInstant) {
  FlightPlan a = Plan("KL", "KLM", "1362");
  a.ScheduledOut = DateTimeOffset::FromParts(2024, 6, 1, 8, 40, 0);
  // NaN differs from itself under ==, so a plain comparison of this field would make the two plans
  // unequal.
  a.CruiseAltFt = std::nan("");
  FlightPlan b = a;
  // 10:40 at +120 minutes is 08:40 UTC, the same instant as in `a`.
  b.ScheduledOut = DateTimeOffset::FromParts(2024, 6, 1, 10, 40, 0, 0, 120);
  EXPECT_EQ(a, b);

  // Equal content at another address. Dereferencing works because a plan starts with a route list,
  // not a null pointer.
  b.Route = std::make_shared<const FlightPlan::RouteList>(*a.Route);
  EXPECT_NE(a, b) << "the same route fetched twice is another list";
  EXPECT_EQ(a.Identity(), b.Identity());

  std::ostringstream printed;
  printed << a;
  EXPECT_TRUE(printed.str().starts_with("FlightPlan { Source = simbrief, OfpId = 123, "))
      << printed.str();
  EXPECT_TRUE(printed.str().ends_with(
      ", Route = List<PlanWaypoint>, DisplayFlightNumber = KL 1362, Identity = simbrief:123 }"))
      << printed.str();
}

TEST(MockFlightPlan, LaysOutTheBuiltInFlight) {
  const auto& scenario = *MockScenario::BuiltIn();
  const FlightPlan plan = FlightPlan::FromMock(scenario, kPlanStartDay);

  EXPECT_EQ(plan.Identity(), "mock:mock-epgd-eham");
  EXPECT_EQ(plan.DisplayFlightNumber(), "KL 1362");
  EXPECT_EQ(plan.Source, "mock");
  EXPECT_EQ(plan.AircraftIcao, "A320");
  EXPECT_EQ(plan.Registration, "SP-MCK");
  EXPECT_EQ(plan.Passengers, 156);
  EXPECT_EQ(plan.CruiseAltFt, 36000);
  EXPECT_EQ(plan.Origin.Name, "Gdańsk Lech Wałęsa Airport");
  EXPECT_EQ(plan.Origin.Iata, "GDN");
  EXPECT_EQ(plan.Origin.UtcOffsetMinutes, 60);
  EXPECT_EQ(plan.Destination.UtcOffsetMinutes, 60);
  EXPECT_FALSE(plan.Alternate.has_value());

  const auto day = DateTimeOffset::FromParts(2024, 6, 1, 0, 0, 0);
  EXPECT_EQ(plan.ScheduledOut, DateTimeOffset::FromParts(2024, 6, 1, 8, 40, 0));
  ASSERT_TRUE(plan.ScheduledOff && plan.ScheduledOn && plan.ScheduledIn);
  EXPECT_GT(*plan.ScheduledOff, *plan.ScheduledOut);
  // Air time is in seconds and may be fractional, the clock in whole ticks, hence the rounding.
  EXPECT_EQ(plan.ScheduledOn->UtcTicks() - plan.ScheduledOff->UtcTicks(),
            std::llround(*plan.PlannedAirSeconds * DateTimeOffset::TicksPerSecond));
  EXPECT_EQ((plan.ScheduledIn->Ticks - day.Ticks) % (5 * DateTimeOffset::TicksPerMinute), 0);

  // Flying the scenario to its stand gives the real parking time, which the plan's arrival is held
  // against.
  MockFlight flight(MockScenario::BuiltIn(), kPlanStartDay);
  flight.JumpTo(MockStep::Parked);
  const DateTimeOffset in = flight.FlightClock();
  EXPECT_GE(*plan.ScheduledIn, in);
  // Together with the five-minute check above, this means rounding up: parking at 10:31:20 plans
  // 10:35:00, and parking at exactly 10:35:00 keeps it.
  EXPECT_LT(plan.ScheduledIn->UtcTicks() - in.UtcTicks(), 5 * DateTimeOffset::TicksPerMinute);
  EXPECT_EQ(std::fmod(*plan.PlannedAirSeconds, 5), 0) << "air time is read at 5-s marks";

  const auto& route = *plan.Route;
  const double routeKm = flight.FlightLegs()[MockFlight::RouteLegIndex].LengthKm;
  // The route is cut into equal parts of at most 75 km, and both airports count as points: 1000 km
  // gives 14 parts and 15 points.
  const auto n = static_cast<std::size_t>(std::ceil(routeKm / 75));
  ASSERT_EQ(route.size(), n + 1);
  EXPECT_EQ(route.front().Ident, "EPGD");
  EXPECT_EQ(route.front().CumulativeSeconds, 0);
  EXPECT_EQ(route.front().AltitudeFt, 489);
  EXPECT_EQ(route.back().Ident, "EHAM");
  EXPECT_EQ(route.back().CumulativeSeconds, *plan.PlannedAirSeconds);
  EXPECT_EQ(route.back().AltitudeFt, -11);
  EXPECT_EQ(route[1].Ident, "WP01");
  EXPECT_EQ(route[10].Ident, "WP10");
  for (std::size_t i = 1; i + 1 < route.size(); ++i) {
    EXPECT_EQ(route[i].AltitudeFt, 36000);
    EXPECT_GT(route[i].CumulativeSeconds, route[i - 1].CumulativeSeconds) << i;
    // The comparison is exact, so the position has to be computed in this order; i * (routeKm / n)
    // can round differently in the last bits.
    const LatLon expected = flight.RoutePointAt(i * routeKm / n);
    EXPECT_EQ(route[i].Lat, expected.Lat);
    EXPECT_EQ(route[i].Lon, expected.Lon);
  }
}

TEST(MockFlightPlan, ShortFlightGetsOneWaypointPerStarted75Km) {
  // Airports about 100 km and 160 km apart along a meridian.
  for (const auto& [distanceKm, waypoints] : {std::pair{100.0, 1u}, std::pair{160.0, 2u}}) {
    // A copy, because the built-in scenario is shared.
    MockScenario scenario = *MockScenario::BuiltIn();
    // One degree of latitude is about 111.195 km on the sphere.
    scenario.Destination.Lat = scenario.Origin.Lat - distanceKm / 111.195;
    scenario.Destination.Lon = scenario.Origin.Lon;
    const FlightPlan plan = FlightPlan::FromMock(scenario, kPlanStartDay);
    // 100 km makes two parts and so one inner waypoint, 160 km makes three parts and two; the
    // other two points are the airports.
    EXPECT_EQ(plan.Route->size(), waypoints + 2) << distanceKm;
    EXPECT_EQ((*plan.Route)[1].Ident, "WP01");
  }
}

}  // namespace
}  // namespace aislewing::sim
