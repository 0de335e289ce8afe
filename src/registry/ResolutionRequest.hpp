#pragma once

#include <optional>
#include <string>

#include "common/OrderedMap.hpp"
#include "registry/ResolutionOverrides.hpp"
#include "registry/ResolutionRecord.hpp"

namespace aislewing::registry {

/// What is known about one flight when its IFE is resolved.
struct ResolutionRequest {
  /// The flight plan's ICAO airline code, else its IATA code; none without a plan.
  std::optional<std::string> AirlineCode;
  std::optional<std::string> PlanAircraftType;
  std::optional<std::string> SimAircraftType;
  /// None: nothing picked by hand.
  std::optional<ResolutionOverrides> Overrides;
  /// Remembered answers for ambiguous codes: code to airline key (codes compare ignoring case).
  std::optional<OrderedMap<std::string, std::string>> AirlineChoices;
};
AISLEWING_RESOLUTION_RECORD(ResolutionRequest, AirlineCode, PlanAircraftType, SimAircraftType,
                            Overrides, AirlineChoices)

}  // namespace aislewing::registry
