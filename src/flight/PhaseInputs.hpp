#pragma once

#include <iosfwd>
#include <optional>

#include "flight/CabinState.hpp"

namespace aislewing::flight {

/// What the phase engine takes from the aircraft profile and the flight plan with each sample.
struct PhaseInputs {
  /// The engine reads `Powered` and `MainDoorsOpen`.
  CabinState Cabin;
  /// The plan's cruise altitude; none without a plan or that value.
  std::optional<double> CruiseAltFt;
  /// Elevation of the plan's destination; none without a plan.
  std::optional<double> DestinationElevationFt;
  /// Remaining route distance; none without a plan.
  std::optional<double> DistanceToDestinationNm;

  /// NaN equals NaN.
  friend bool operator==(const PhaseInputs& a, const PhaseInputs& b);
  friend std::ostream& operator<<(std::ostream& os, const PhaseInputs& value);
};

}  // namespace aislewing::flight
