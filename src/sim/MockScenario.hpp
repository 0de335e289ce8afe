#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"
#include "sim/FlightPlan.hpp"
#include "sim/Geo.hpp"
#include "sim/MockAirport.hpp"
#include "sim/SimAircraft.hpp"

namespace aislewing::sim {

/// The script of one mock flight: aircraft, airports, cruise altitude, schedule, how long each
/// ground step lasts, an optional route and date, and the plan it stands for. Immutable; the
/// built-in scenarios are single shared instances.
struct MockScenario {
  /// A time of day in 100 ns ticks since midnight.
  using TimeOfDay = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  using PathList = std::vector<LatLon>;

  /// Lower case.
  std::string Id;
  SimAircraft Aircraft;
  MockAirport Origin;
  MockAirport Destination;
  double CruiseAltFt = 0;
  /// When the aircraft is due to leave the stand (UTC).
  TimeOfDay ScheduledOffBlockUtc{};
  double ColdDarkSeconds = 0;
  double PoweredSeconds = 0;
  double BoardingSeconds = 0;
  double DoorsClosedSeconds = 0;
  /// The least time spent in the step Pushback.
  double PushbackSeconds = 0;
  /// Time stopped at the runway before take-off.
  double RunwayHoldSeconds = 0;
  /// Route points between the airports, or null.
  std::shared_ptr<const PathList> Path;
  /// The day of the flight in days since 0001-01-01; when absent the mock flies today (UTC).
  std::optional<std::int32_t> Date;
  /// The plan this scenario flies, or null.
  std::shared_ptr<const FlightPlan> Plan;

  /// Gdańsk to Amsterdam.
  static const std::shared_ptr<const MockScenario>& BuiltIn();
  /// Amsterdam to Gdańsk, otherwise the same as the built-in scenario.
  static const std::shared_ptr<const MockScenario>& Reversed();
  /// The scenario the configuration value `MockRoute` names ("EPGD-EHAM", the default, or
  /// "EHAM-EPGD", any case, blanks around allowed); throws std::runtime_error for anything else.
  static std::shared_ptr<const MockScenario> ForRoute(std::optional<std::string_view> route);
  /// A scenario flying the plan, which must have both airports. Without a scheduled off-block
  /// time the flight departs at the clock's current UTC time.
  static std::shared_ptr<const MockScenario> FromPlan(
      std::shared_ptr<const FlightPlan> plan, const Clock& clock);
  /// Number of engines of an ICAO aircraft type (exact, case-sensitive); 2 when unknown.
  static std::int32_t EnginesFor(std::optional<std::string_view> type);

  /// Compares every member by value, except `Path` by identity.
  friend bool operator==(const MockScenario& a, const MockScenario& b);
  friend std::ostream& operator<<(std::ostream& os, const MockScenario& value);
};

}  // namespace aislewing::sim
