#pragma once

#include <iosfwd>
#include <limits>
#include <optional>
#include <string>

namespace aislewing::sim {

/// An airport of a mock scenario.
struct MockAirport {
  std::string Icao;
  /// Airport reference point.
  double Lat = 0;
  double Lon = 0;
  double ElevationFt = 0;
  /// Where the stand lies from the reference point: an angle added to the course of departure
  /// from (or arrival at) the airport.
  double StandOffsetBearing = 0;
  /// Heading of an aircraft parked at the stand, degrees true; NaN when it is derived.
  double StandHeading = std::numeric_limits<double>::quiet_NaN();
  std::optional<std::string> Iata;
  std::optional<std::string> Name;

  /// Doubles compare as numbers with NaN equal to NaN.
  friend bool operator==(const MockAirport& a, const MockAirport& b);
  friend std::ostream& operator<<(std::ostream& os, const MockAirport& value);
};

}  // namespace aislewing::sim
