#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "contract/FlightInfoJson.hpp"
#include "common/WireRecord.hpp"
#include "flight/FlightInfo.hpp"
#include "hub/CabinBody.hpp"
#include "hub/DepartureBody.hpp"
#include "hub/PlanBody.hpp"

namespace aislewing::hub {

/// The flight: phase, times, departure, plan, flight information, warnings and cabin, copied from
/// one snapshot of the flight service.
struct FlightBody {
  /// A FlightPhase name such as "Cruise"; none until the phase engine has its first sample.
  std::optional<std::string> Phase;
  std::optional<DateTimeOffset> PhaseSince;
  bool Powered = true;
  /// Name of the aircraft profile in use.
  std::optional<std::string> AircraftProfile;
  DepartureBody Departure;
  std::optional<DateTimeOffset> TakeoffUtc;
  std::optional<DateTimeOffset> LandedUtc;
  std::optional<PlanBody> Plan;
  std::optional<flight::FlightInfo> Info;
  /// Status text kept with the plan, such as "Mock flight plan".
  std::optional<std::string> PlanStatus;
  bool PlanImporting = false;
  /// At most two warnings about the plan.
  std::vector<std::string> Warnings;
  CabinBody Cabin;
};
AISLEWING_WIRE_RECORD(FlightBody, Phase, PhaseSince, Powered, AircraftProfile, Departure,
                      TakeoffUtc, LandedUtc, Plan, Info, PlanStatus, PlanImporting, Warnings, Cabin)

}  // namespace aislewing::hub
