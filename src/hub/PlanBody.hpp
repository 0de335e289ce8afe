#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "contract/PlanAirportJson.hpp"
#include "common/WireRecord.hpp"
#include "sim/FlightPlan.hpp"

namespace aislewing::hub {

/// The flight plan as seats see it, copied from the FlightPlan; the airports are the plan's own
/// records.
struct PlanBody {
  /// "simbrief" or "mock".
  std::string Source;
  std::optional<std::string> OfpId;
  std::optional<std::string> AirlineIcao;
  std::optional<std::string> AirlineIata;
  std::optional<std::string> FlightNumber;
  /// FlightPlan::DisplayFlightNumber().
  std::optional<std::string> DisplayFlightNumber;
  sim::PlanAirport Origin;
  sim::PlanAirport Destination;
  std::optional<sim::PlanAirport> Alternate;
  std::optional<std::string> AircraftIcao;
  std::optional<std::string> Registration;
  std::optional<std::int32_t> Passengers;
  std::optional<double> CruiseAltFt;
  std::optional<DateTimeOffset> ScheduledOut;
  std::optional<DateTimeOffset> ScheduledOff;
  std::optional<DateTimeOffset> ScheduledOn;
  std::optional<DateTimeOffset> ScheduledIn;
  std::optional<double> PlannedAirSeconds;
  /// Number of waypoints in the plan's route.
  std::int32_t RoutePoints = 0;
};
AISLEWING_WIRE_RECORD(PlanBody, Source, OfpId, AirlineIcao, AirlineIata, FlightNumber,
                      DisplayFlightNumber, Origin, Destination, Alternate, AircraftIcao,
                      Registration, Passengers, CruiseAltFt, ScheduledOut, ScheduledOff,
                      ScheduledOn, ScheduledIn, PlannedAirSeconds, RoutePoints)

}  // namespace aislewing::hub
