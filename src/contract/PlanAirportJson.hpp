#pragma once

// The wire form of the flight plan's airports: the state body writes the plan's own PlanAirport
// records unchanged, so their field list lives with the wire contract rather than with the plan.

#include "common/JsonBind.hpp"
#include "sim/FlightPlan.hpp"

namespace aislewing::sim {

AISLEWING_JSON_FIELDS(PlanAirport, Icao, Iata, Name, Lat, Lon, ElevationFt, UtcOffsetMinutes)

}  // namespace aislewing::sim
