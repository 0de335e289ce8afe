// The mock flight plan: the plan of a mock scenario, laid out by flying the scenario once
// off-line in a fresh mock flight and reading the schedule and the route off it.

#include "sim/FlightPlan.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "sim/MockFlight.hpp"
#include "sim/MockScenario.hpp"

namespace aislewing::sim {

namespace {

// With ten slices to a sample, the flight is updated in steps of 0.5 s between two samples.
constexpr double kSampleSeconds = 5;
constexpr int kSlicesPerSample = 10;
constexpr double kKmPerWaypoint = 75;
constexpr std::int32_t kMockUtcOffsetMinutes = 60;
// Far beyond any scripted flight; only a broken scenario could reach it.
constexpr int kMaxSamples = 200'000;

struct RouteSample {
  double Km = 0;
  double Seconds = 0;
};

// Taken on UTC ticks, so differing offsets don't matter; negative when `to` is the earlier time.
double SecondsBetween(const DateTimeOffset& from, const DateTimeOffset& to) {
  return static_cast<double>(to.UtcTicks() - from.UtcTicks()) / DateTimeOffset::TicksPerSecond;
}

DateTimeOffset AddSeconds(const DateTimeOffset& time, double seconds) {
  return {time.Ticks + std::llround(seconds * DateTimeOffset::TicksPerSecond), time.OffsetMinutes};
}

// Works on Ticks, not UtcTicks, and keeps the offset. A time already on a five-minute mark stays
// as it is; 10:02:30 has a rest of 2:30 and becomes 10:05:00.
DateTimeOffset RoundUpToFiveMinutes(const DateTimeOffset& time) {
  constexpr std::int64_t step = 5 * DateTimeOffset::TicksPerMinute;
  const std::int64_t rest = time.Ticks % step;
  return rest == 0 ? time : DateTimeOffset{time.Ticks + step - rest, time.OffsetMinutes};
}

/// Planned seconds at `km`, interpolated between the samples around it.
double SecondsAt(const std::vector<RouteSample>& samples, double km) {
  // Finds the first sample at or beyond km, from the second one on so that a previous sample
  // exists. Between 10 km at 100 s and 20 km at 160 s, 15 km gives 100 + 5 * 60 / 10 = 130 s.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].Km < km) continue;
    const RouteSample& previous = samples[i - 1];
    // Guards the division below: samples at the same distance would make the divisor zero.
    if (previous.Km < samples[i].Km) {
      return previous.Seconds + (km - previous.Km) * (samples[i].Seconds - previous.Seconds) /
                                    (samples[i].Km - previous.Km);
    }
    return samples[i].Seconds;
  }
  // Past the last sample its time is used unchanged; back() needs at least one sample, which
  // FromMock ensures.
  return samples.back().Seconds;
}

// Number of equal route segments: 760 km / 75 is about 10.1 and gives 11. NaN and huge values are
// handled before the cast, because converting them to int is undefined behaviour.
int WaypointCount(double routeKm) {
  const double count = std::ceil(routeKm / kKmPerWaypoint);
  int n = 0;
  if (std::isnan(count)) {
    n = 0;
  } else if (count >= static_cast<double>(std::numeric_limits<int>::max())) {
    n = std::numeric_limits<int>::max();
  } else if (count > 0) {
    n = static_cast<int>(count);
  }
  // At least two segments, so even a very short route has one waypoint between the airports.
  return std::max(2, n);
}

PlanAirport ToPlanAirport(const MockAirport& airport) {
  return {.Icao = airport.Icao,
          .Iata = airport.Iata,
          .Name = airport.Name.value_or(airport.Icao),
          .Lat = airport.Lat,
          .Lon = airport.Lon,
          .ElevationFt = airport.ElevationFt,
          .UtcOffsetMinutes = kMockUtcOffsetMinutes};
}

}  // namespace

FlightPlan FlightPlan::FromMock(const MockScenario& scenario, std::int32_t startDay) {
  // Flies its own copy of the scenario, so the jumps and updates below touch nothing of the
  // caller's.
  MockFlight flight(std::make_shared<const MockScenario>(scenario), startDay);

  // The jumps follow the order of the flight, and each clock is read before the next jump moves
  // it. The clock at the takeoff roll is the zero point for the sample times.
  flight.JumpTo(MockStep::Pushback);
  const DateTimeOffset out = flight.FlightClock();
  flight.JumpTo(MockStep::TakeoffRoll);
  const DateTimeOffset off = flight.FlightClock();

  std::vector<RouteSample> samples;
  for (int i = 0; i < kMaxSamples && flight.Step() < MockStep::LandingRoll; ++i) {
    // Recorded before the updates, so the first sample stands at the takeoff roll with 0 s.
    samples.push_back({flight.RouteKm(), SecondsBetween(off, flight.FlightClock())});
    for (int slice = 0; slice < kSlicesPerSample; ++slice) {
      flight.Update(kSampleSeconds / kSlicesPerSample);
    }
  }
  if (samples.empty()) samples.push_back({0, 0});
  // Must be read before the jump to Parked. The step is tested only between samples, so this can
  // include up to one sample interval after the landing roll began.
  const double air = SecondsBetween(off, flight.FlightClock());

  flight.JumpTo(MockStep::Parked);
  const DateTimeOffset in = flight.FlightClock();

  const double routeKm = flight.FlightLegs()[MockFlight::RouteLegIndex].LengthKm;
  const int n = WaypointCount(routeKm);

  auto route = std::make_shared<RouteList>();
  // n segments have n + 1 points: two airports and n - 1 waypoints.
  route->reserve(static_cast<std::size_t>(n) + 1);
  route->push_back({.Ident = scenario.Origin.Icao,
                    .Lat = scenario.Origin.Lat,
                    .Lon = scenario.Origin.Lon,
                    .CumulativeSeconds = 0,
                    .AltitudeFt = scenario.Origin.ElevationFt});
  for (int k = 1; k < n; ++k) {
    // Spaces the waypoints evenly: 300 km gives n = 4 and points at 75, 150 and 225 km.
    const double km = k * routeKm / n;
    const LatLon point = flight.RoutePointAt(km);
    route->push_back({.Ident = fmt::format("WP{:02}", k),
                      .Lat = point.Lat,
                      .Lon = point.Lon,
                      .CumulativeSeconds = SecondsAt(samples, km),
                      .AltitudeFt = scenario.CruiseAltFt});
  }
  route->push_back({.Ident = scenario.Destination.Icao,
                    .Lat = scenario.Destination.Lat,
                    .Lon = scenario.Destination.Lon,
                    .CumulativeSeconds = air,
                    .AltitudeFt = scenario.Destination.ElevationFt});

  // ScheduledOn is built from the same air time as the last route point and PlannedAirSeconds, so
  // the three agree. Only the arrival at the gate is rounded.
  return {.Source = "mock",
          .OfpId = "mock-" + scenario.Id,
          .AirlineIcao = "KLM",
          .AirlineIata = "KL",
          .FlightNumber = "1362",
          .Origin = ToPlanAirport(scenario.Origin),
          .Destination = ToPlanAirport(scenario.Destination),
          .Alternate = std::nullopt,
          .AircraftIcao = scenario.Aircraft.AtcModel,
          .Registration = scenario.Aircraft.AtcId,
          .Passengers = 156,
          .CruiseAltFt = scenario.CruiseAltFt,
          .ScheduledOut = out,
          .ScheduledOff = off,
          .ScheduledOn = AddSeconds(off, air),
          .ScheduledIn = RoundUpToFiveMinutes(in),
          .PlannedAirSeconds = air,
          .Route = std::move(route)};
}

}  // namespace aislewing::sim
