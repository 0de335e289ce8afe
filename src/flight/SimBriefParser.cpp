/*
 * Turns a SimBrief answer into a FlightPlan. Parse walks the document through small readers that
 * return null or none for a missing or mistyped member, so a chain of lookups needs no checks in
 * between, and only a missing origin or destination ends the import. The readers build on each
 * other: TextOf accepts strings and numbers, NumberOf parses that text, and TimeOf and AirportOf
 * use the result. The JSON document must outlive the pointers into it, so Parse keeps it in a
 * local for the whole run.
 */
#include "flight/SimBriefParser.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/JsonReader.hpp"
#include "common/NumberFormat.hpp"
#include "common/Text.hpp"
#include "flight/SimBriefException.hpp"

namespace aislewing::flight {

namespace {

/// The largest Unix second the plan's times can hold (9999-12-31T23:59:59Z).
constexpr double kMaxUnixSeconds = 253'402'300'799.0;

// Converting a double outside the int range is undefined behaviour in C++, so such values are
// clamped to the nearest limit first and NaN becomes 0.
std::int32_t SaturateToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// Accepts null so that calls can be chained: a missing parent simply yields a missing member.
const JsonValue* MemberOf(const JsonValue* element, std::string_view name) {
  if (element == nullptr || !element->IsObject()) return nullptr;
  return element->AsObject().Find(name);
}

/// The member's value when it is an object.
const JsonValue* MemberObject(const JsonValue* element, std::string_view name) {
  const JsonValue* member = MemberOf(element, name);
  return member != nullptr && member->IsObject() ? member : nullptr;
}

// Blank text counts as absent, which lets callers fall back with value_or or a second member name.
// A number is returned as its JSON text, so a flight number of 123 and "123" read alike.
std::optional<std::string> TextOf(const JsonValue* element, std::string_view name) {
  const JsonValue* member = MemberOf(element, name);
  if (member == nullptr) return std::nullopt;
  std::string_view text;
  if (member->IsString()) {
    text = member->AsString();
  } else if (member->IsNumber()) {
    text = member->NumberText();
  } else {
    return std::nullopt;
  }
  text = Text::Trim(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Going through the text form handles quoted and bare numbers in one path; text that is no finite
// number gives none.
std::optional<double> NumberOf(const JsonValue* element, std::string_view name) {
  const auto text = TextOf(element, name);
  return text ? ParseFiniteNumber(*text) : std::nullopt;
}

// Zero and negative seconds count as no time, not as the epoch.
std::optional<DateTimeOffset> TimeOf(const JsonValue* element, std::string_view name) {
  const auto seconds = NumberOf(element, name);
  // Times past the calendar's end are not expected from the service; they count as absent.
  if (!seconds || *seconds <= 0 || *seconds > kMaxUnixSeconds) return std::nullopt;
  // The range check above keeps this cast and the tick arithmetic below within bounds. Fractions
  // are dropped: 1000.9 becomes 1000.
  const auto whole = static_cast<std::int64_t>(std::trunc(*seconds));
  return DateTimeOffset{DateTimeOffset::UnixEpochTicks + whole * DateTimeOffset::TicksPerSecond, 0};
}

// An airport needs its ICAO code and both coordinates; without one of them the result is none, and
// the caller decides whether that is fatal. Elevation falls back to 0, while an unknown UTC offset
// stays unset, so it can't be mistaken for UTC.
std::optional<sim::PlanAirport> AirportOf(const JsonValue* element,
                                     std::optional<double> utcOffsetHours) {
  if (element == nullptr) return std::nullopt;
  auto icao = TextOf(element, "icao_code");
  const auto lat = NumberOf(element, "pos_lat");
  const auto lon = NumberOf(element, "pos_long");
  if (!icao || !lat || !lon) return std::nullopt;
  sim::PlanAirport airport;
  airport.Iata = TextOf(element, "iata_code");
  // The name falls back to the ICAO code, so this must run before the next line moves that string
  // away.
  airport.Name = TextOf(element, "name").value_or(*icao);
  airport.Icao = std::move(*icao);
  airport.Lat = *lat;
  airport.Lon = *lon;
  airport.ElevationFt = NumberOf(element, "elevation").value_or(0);
  if (utcOffsetHours) {
    // Half-hour and three-quarter zones are exact in minutes; nearbyint rounds halves to even.
    airport.UtcOffsetMinutes = SaturateToInt(std::nearbyint(*utcOffsetHours * 60));
  }
  return airport;
}

}  // namespace

std::vector<const JsonValue*> SimBriefParser::Fixes(const JsonValue* navlog) {
  std::vector<const JsonValue*> fixes;
  const JsonValue* fix = MemberOf(navlog, "fix");
  if (fix == nullptr) return fixes;
  // The service's "fix" may be a list or one lone object; both come out as a list, so the route
  // loop has a single form to handle.
  if (fix->IsArray()) {
    for (const JsonValue& element : fix->AsArray()) fixes.push_back(&element);
  } else if (fix->IsObject()) {
    fixes.push_back(fix);
  }
  return fixes;
}

sim::FlightPlan SimBriefParser::Parse(std::string_view body) {
  const JsonValue document = JsonReader::Parse(body, JsonReadMode::Strict);
  const JsonValue* root = &document;
  const JsonValue* general = MemberObject(root, "general");
  const JsonValue* times = MemberObject(root, "times");
  const JsonValue* aircraft = MemberObject(root, "aircraft");

  auto origin = AirportOf(MemberObject(root, "origin"), NumberOf(times, "orig_timezone"));
  if (!origin) throw SimBriefException("The OFP has no origin");
  auto destination = AirportOf(MemberObject(root, "destination"), NumberOf(times, "dest_timezone"));
  if (!destination) throw SimBriefException("The OFP has no destination");
  // The alternate is optional: an unusable one leaves the plan without it and raises no error. No
  // time zone is passed, so its UTC offset stays unset.
  auto alternate = AirportOf(MemberObject(root, "alternate"), std::nullopt);

  const auto off = TimeOf(times, "sched_off");
  // The estimated time en route is preferred; the scheduled one is used only when the estimate is
  // absent or unreadable.
  auto air = NumberOf(times, "est_time_enroute");
  if (!air) air = NumberOf(times, "sched_time_enroute");

  sim::FlightPlan::RouteList route;
  // The route starts at the origin at time 0. This entry also guarantees that route.back() below
  // is valid when the navlog is empty.
  route.push_back({origin->Icao, origin->Lat, origin->Lon, 0, origin->ElevationFt});
  for (const JsonValue* fix : Fixes(MemberObject(root, "navlog"))) {
    auto ident = TextOf(fix, "ident").value_or("");
    const auto lat = NumberOf(fix, "pos_lat");
    const auto lon = NumberOf(fix, "pos_long");
    // A fix without a position can't be placed on the route, and one named like the origin would
    // repeat the first point.
    if (!lat || !lon || ident == origin->Icao) continue;
    route.push_back({std::move(ident), *lat, *lon, NumberOf(fix, "time_total").value_or(0),
                     NumberOf(fix, "altitude_feet").value_or(0)});
  }
  // A navlog that ends on the destination airport keeps that fix, with its own time and altitude.
  if (route.back().Ident != destination->Icao) {
    // Without a planned air time the destination takes the time of the last point, so cumulative
    // time doesn't fall back to 0 at the end. With fixes at 600 and 1800 seconds it gets 1800.
    route.push_back({destination->Icao, destination->Lat, destination->Lon,
                     air.value_or(route.back().CumulativeSeconds), destination->ElevationFt});
  }

  const JsonValue* params = MemberObject(root, "params");
  const JsonValue* weights = MemberObject(root, "weights");

  sim::FlightPlan plan;
  plan.Source = "simbrief";
  plan.OfpId = TextOf(params, "request_id");
  plan.AirlineIcao = TextOf(general, "icao_airline");
  plan.AirlineIata = TextOf(general, "iata_airline");
  plan.FlightNumber = TextOf(general, "flight_number");
  // The airports are moved out only now, since the route above still reads their codes, positions
  // and elevations.
  plan.Origin = std::move(*origin);
  plan.Destination = std::move(*destination);
  plan.Alternate = std::move(alternate);
  plan.AircraftIcao = TextOf(aircraft, "icaocode");
  // Either spelling of the member is accepted, with "icaocode" taking precedence.
  if (!plan.AircraftIcao) plan.AircraftIcao = TextOf(aircraft, "icao_code");
  plan.Registration = TextOf(aircraft, "reg");
  if (const auto passengers = NumberOf(weights, "pax_count")) {
    // A fractional count is cut toward zero, so 149.8 becomes 149.
    plan.Passengers = SaturateToInt(std::trunc(*passengers));
  }
  plan.CruiseAltFt = NumberOf(general, "initial_altitude");
  plan.ScheduledOut = TimeOf(times, "sched_out");
  plan.ScheduledOff = off;
  plan.ScheduledOn = TimeOf(times, "sched_on");
  plan.ScheduledIn = TimeOf(times, "sched_in");
  plan.PlannedAirSeconds = air;
  // The finished list is stored as shared const data, so copies of this pointer share one route
  // that can't be changed through it.
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>(std::move(route));
  return plan;
}

}  // namespace aislewing::flight
