#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "flight/CabinSignalsSnapshot.hpp"
#include "flight/CabinState.hpp"
#include "flight/FlightInfo.hpp"
#include "flight/FlightPhase.hpp"
#include "sim/FlightPlan.hpp"

namespace aislewing::flight {

/// The state of the current flight at one moment, as FlightService::Snapshot gives it to the state
/// builder and the bridge window. Immutable once built.
struct FlightSnapshot {
  /// None while the phase engine has seen no sample since its last reset.
  std::optional<FlightPhase> Phase;
  /// Simulator time the phase was set.
  std::optional<DateTimeOffset> PhaseSince;
  bool Powered = false;
  /// The cabin read from the last sample.
  std::optional<CabinState> Cabin;
  /// `Name` of the chosen aircraft profile.
  std::optional<std::string> ProfileName;
  std::optional<DateTimeOffset> DepartureAt;
  /// "gsx", "movement" or "manual".
  std::optional<std::string> DepartureSource;
  bool DepartureSkipped = false;
  std::optional<DateTimeOffset> TakeoffAt;
  std::optional<DateTimeOffset> LandedAt;
  std::optional<sim::FlightPlan> Plan;
  /// The last computed flight information.
  std::optional<FlightInfo> Info;
  /// Where the plan came from, or why its import failed.
  std::optional<std::string> PlanStatus;
  /// A SimBrief import is running.
  bool Importing = false;
  /// Plan warnings for this moment; empty when there are none.
  std::vector<std::string> Warnings;
  CabinSignalsSnapshot Signals;

  friend bool operator==(const FlightSnapshot&, const FlightSnapshot&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FlightSnapshot& value);
};

}  // namespace aislewing::flight
