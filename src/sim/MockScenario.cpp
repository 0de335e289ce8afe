/*
 * Builds the scripts that MockFlight plays, from one of two fixed routes or from a flight plan,
 * and compares and prints them. The ways of building share their helpers, so step lengths and
 * stand offsets agree, while airports, schedule and path may differ. ForRoute hands out one of two
 * shared instances; FromPlan makes a new scenario at each call, which keeps its plan alive.
 */
#include "sim/MockScenario.hpp"

#include <fmt/format.h>

#include <array>
#include <ostream>
#include <stdexcept>

#include "common/RecordPrint.hpp"
#include "common/Text.hpp"

namespace aislewing::sim {

namespace {

constexpr double kColdDarkSeconds = 300;
constexpr double kPoweredSeconds = 120;
constexpr double kBoardingSeconds = 1500;
constexpr double kDoorsClosedSeconds = 180;
constexpr double kPushbackSeconds = 180;
constexpr double kRunwayHoldSeconds = 60;
constexpr double kDefaultCruiseAltFt = 36000;
constexpr double kStandOffsetBearing = 90;

// StandHeading keeps its NaN default, which tells MockFlight to derive the heading from the
// route's first course.
MockAirport Airport(std::string icao, double lat, double lon, double elevationFt) {
  MockAirport airport;
  airport.Icao = std::move(icao);
  airport.Lat = lat;
  airport.Lon = lon;
  airport.ElevationFt = elevationFt;
  airport.StandOffsetBearing = kStandOffsetBearing;
  return airport;
}

MockAirport Gdansk() {
  MockAirport airport = Airport("EPGD", 54.3776, 18.4662, 489);
  airport.Iata = "GDN";
  airport.Name = "Gdańsk Lech Wałęsa Airport";
  return airport;
}

MockAirport Schiphol() {
  MockAirport airport = Airport("EHAM", 52.3086, 4.7639, -11);
  airport.Iata = "AMS";
  airport.Name = "Amsterdam Airport Schiphol";
  return airport;
}

SimAircraft MockAircraft(std::string type, std::string atcId, std::int32_t engines) {
  SimAircraft aircraft;
  // The title must be put together before the next line moves `type` away.
  aircraft.Title = "Aislewing Mock " + type;
  aircraft.AtcModel = std::move(type);
  aircraft.AtcId = std::move(atcId);
  aircraft.Livery = "Aislewing mock livery";
  aircraft.Engines = engines;
  return aircraft;
}

void SetDefaultStepLengths(MockScenario& scenario) {
  scenario.ColdDarkSeconds = kColdDarkSeconds;
  scenario.PoweredSeconds = kPoweredSeconds;
  scenario.BoardingSeconds = kBoardingSeconds;
  scenario.DoorsClosedSeconds = kDoorsClosedSeconds;
  scenario.PushbackSeconds = kPushbackSeconds;
  scenario.RunwayHoldSeconds = kRunwayHoldSeconds;
}

// Path, Date and Plan stay empty, so the flight takes the direct route and is not tied to a day.
MockScenario MakeBuiltIn() {
  MockScenario scenario;
  scenario.Id = "epgd-eham";
  scenario.Aircraft = MockAircraft("A320", "SP-MCK", 2);
  scenario.Origin = Gdansk();
  scenario.Destination = Schiphol();
  scenario.CruiseAltFt = kDefaultCruiseAltFt;
  scenario.ScheduledOffBlockUtc = std::chrono::hours(8) + std::chrono::minutes(40);
  SetDefaultStepLengths(scenario);
  return scenario;
}

// Iata and Name stay absent for airports that come from a plan.
MockAirport FromPlanAirport(const PlanAirport& airport) {
  return Airport(airport.Icao, airport.Lat, airport.Lon, airport.ElevationFt);
}

}  // namespace

const std::shared_ptr<const MockScenario>& MockScenario::BuiltIn() {
  // A local static is built once, at the first call, even when several threads call together. The
  // returned reference stays valid until the program ends.
  static const std::shared_ptr<const MockScenario> scenario =
      std::make_shared<const MockScenario>(MakeBuiltIn());
  return scenario;
}

const std::shared_ptr<const MockScenario>& MockScenario::Reversed() {
  static const std::shared_ptr<const MockScenario> scenario = [] {
    // Works on a copy, since the built-in instance is shared. Swapping whole airports takes each
    // one's stand data along; aircraft, schedule and step lengths stay the same.
    MockScenario reversed = *BuiltIn();
    reversed.Id = "eham-epgd";
    std::swap(reversed.Origin, reversed.Destination);
    return std::make_shared<const MockScenario>(std::move(reversed));
  }();
  return scenario;
}

std::shared_ptr<const MockScenario> MockScenario::ForRoute(std::optional<std::string_view> route) {
  // Null, empty and blank values all end up as an empty key and select the default route. The
  // error message shows the trimmed, upper-case key, not the text as it was given.
  const std::string key = Text::ToUpperInvariant(Text::Trim(route.value_or("")));
  if (key.empty() || key == "EPGD-EHAM") return BuiltIn();
  if (key == "EHAM-EPGD") return Reversed();
  throw std::runtime_error("Unknown MockRoute '" + key + "'. Use EPGD-EHAM or EHAM-EPGD.");
}

std::shared_ptr<const MockScenario> MockScenario::FromPlan(
    std::shared_ptr<const FlightPlan> plan, const Clock& clock) {
  // The reference stays valid after `plan` is moved from below, because scenario.Plan then owns
  // the same object. The plan and its Route must not be null.
  const FlightPlan& source = *plan;
  const std::string type = source.AircraftIcao.value_or("A320");
  const std::int64_t departureTicks =
      (source.ScheduledOut ? *source.ScheduledOut : clock.UtcNow()).UtcTicks();
  // Without an OfpId the airports name the scenario, for example "plan-epgd-eham" once in lower
  // case.
  const std::string idTail =
      source.OfpId ? *source.OfpId : source.Origin.Icao + "-" + source.Destination.Icao;

  MockScenario scenario;
  scenario.Id = Text::ToLowerInvariant("plan-" + idTail);
  scenario.Aircraft = MockAircraft(type, source.Registration.value_or("SP-MCK"), EnginesFor(type));
  scenario.Origin = FromPlanAirport(source.Origin);
  scenario.Destination = FromPlanAirport(source.Destination);
  // An absent cruise altitude, or one of 1000 ft or less, is replaced by 36,000 ft.
  scenario.CruiseAltFt =
      source.CruiseAltFt && *source.CruiseAltFt > 1000 ? *source.CruiseAltFt : kDefaultCruiseAltFt;
  // One tick count gives both parts: the remainder is the time of day and the quotient, further
  // down, the day number. 2.5 days of ticks become 12:00 on day 2.
  scenario.ScheduledOffBlockUtc = TimeOfDay(departureTicks % DateTimeOffset::TicksPerDay);
  SetDefaultStepLengths(scenario);
  scenario.Date = static_cast<std::int32_t>(departureTicks / DateTimeOffset::TicksPerDay);
  scenario.Plan = std::move(plan);
  auto path = std::make_shared<PathList>();
  path->reserve(source.Route->size());
  // Copies the waypoints as they come; MockFlight::BuildLegs later drops those close to an
  // airport.
  for (const auto& waypoint : *source.Route) path->push_back({waypoint.Lat, waypoint.Lon});
  scenario.Path = std::move(path);
  return std::make_shared<const MockScenario>(std::move(scenario));
}

// The types listed have four or three engines and everything else counts as two, so a twin needs
// no entry. Lower-case "a388" is not found and gives 2.
std::int32_t MockScenario::EnginesFor(std::optional<std::string_view> type) {
  static constexpr std::array<std::string_view, 12> kFour = {"A380", "A388", "A340", "A342",
                                                             "A343", "A345", "A346", "B741",
                                                             "B742", "B743", "B744", "B748"};
  static constexpr std::array<std::string_view, 5> kThree = {"B721", "B722", "MD11", "L101",
                                                             "DC10"};
  if (!type) return 2;
  for (auto four : kFour) {
    if (*type == four) return 4;
  }
  for (auto three : kThree) {
    if (*type == three) return 3;
  }
  return 2;
}

bool operator==(const MockScenario& a, const MockScenario& b) {
  // The same plan object, or two nulls, match at once; two different objects are compared by
  // content, and a null never equals a plan.
  const bool samePlan = a.Plan == b.Plan || (a.Plan && b.Plan && *a.Plan == *b.Plan);
  // Path compares by pointer, so two scenarios that FromPlan made from the same plan are unequal:
  // each call creates its own list.
  return a.Id == b.Id && a.Aircraft == b.Aircraft && a.Origin == b.Origin &&
         a.Destination == b.Destination && NumbersEqual(a.CruiseAltFt, b.CruiseAltFt) &&
         a.ScheduledOffBlockUtc == b.ScheduledOffBlockUtc &&
         NumbersEqual(a.ColdDarkSeconds, b.ColdDarkSeconds) &&
         NumbersEqual(a.PoweredSeconds, b.PoweredSeconds) &&
         NumbersEqual(a.BoardingSeconds, b.BoardingSeconds) &&
         NumbersEqual(a.DoorsClosedSeconds, b.DoorsClosedSeconds) &&
         NumbersEqual(a.PushbackSeconds, b.PushbackSeconds) &&
         NumbersEqual(a.RunwayHoldSeconds, b.RunwayHoldSeconds) && a.Path == b.Path &&
         a.Date == b.Date && samePlan;
}

std::ostream& operator<<(std::ostream& os, const MockScenario& value) {
  // Whole minutes only, seconds are cut off: 08:40 is 520 minutes and prints as 520 / 60 and 520 %
  // 60.
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(value.ScheduledOffBlockUtc).count();
  os << "MockScenario { Id = " << value.Id << ", Aircraft = " << value.Aircraft
     << ", Origin = " << value.Origin << ", Destination = " << value.Destination
     << fmt::format(", CruiseAltFt = {}, ScheduledOffBlockUtc = {:02}:{:02}", value.CruiseAltFt,
                    minutes / 60, minutes % 60)
     << fmt::format(
            ", ColdDarkSeconds = {}, PoweredSeconds = {}, BoardingSeconds = {}, "
            "DoorsClosedSeconds = {}, PushbackSeconds = {}, RunwayHoldSeconds = {}",
            value.ColdDarkSeconds, value.PoweredSeconds, value.BoardingSeconds,
            value.DoorsClosedSeconds, value.PushbackSeconds, value.RunwayHoldSeconds)
     << ", Path = ";
  // A path prints as a fixed word without its points, and a missing path, date or plan leaves its
  // value blank.
  if (value.Path) os << "List<LatLon>";
  os << ", Date = ";
  if (value.Date) {
    // The day number is turned back into ticks at midnight, so that ToParts can split it into
    // year, month and day.
    const auto parts = DateTimeOffset{*value.Date * DateTimeOffset::TicksPerDay, 0}.ToParts();
    os << fmt::format("{:04}-{:02}-{:02}", parts.Year, parts.Month, parts.Day);
  }
  os << ", Plan = ";
  if (value.Plan) os << *value.Plan;
  return os << " }";
}

}  // namespace aislewing::sim
