#pragma once

#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// One point of the planned route for the moving map.
struct RoutePoint {
  /// Waypoint identifier, or the airport's ICAO code; "" for a waypoint without one.
  std::string Ident;
  double Lat = 0;
  double Lon = 0;
};
AISLEWING_WIRE_RECORD(RoutePoint, Ident, Lat, Lon)

}  // namespace aislewing::hub
