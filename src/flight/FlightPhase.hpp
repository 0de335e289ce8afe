#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "common/JsonBind.hpp"

namespace aislewing::flight {

/// The phase of a flight, from cold and dark at the gate to arrival at the stand. Phases compare
/// by this order.
enum class FlightPhase : std::int32_t {
  PowerOff,
  AtGate,
  Boarding,
  DoorsClosed,
  Pushback,
  TaxiOut,
  Takeoff,
  Climb,
  Cruise,
  Descent,
  Approach,
  Landed,
  TaxiIn,
  Arrived,
};
AISLEWING_JSON_ENUM(FlightPhase, PowerOff, AtGate, Boarding, DoorsClosed, Pushback, TaxiOut,
                    Takeoff, Climb, Cruise, Descent, Approach, Landed, TaxiIn, Arrived)

/// The phase's name as written wherever it travels as text ("AtGate").
inline std::string_view FlightPhaseName(FlightPhase phase) {
  return EnumName(phase);
}

std::ostream& operator<<(std::ostream& os, FlightPhase phase);

}  // namespace aislewing::flight
