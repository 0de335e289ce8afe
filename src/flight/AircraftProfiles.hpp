#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flight/AircraftProfile.hpp"
#include "flight/CabinState.hpp"
#include "flight/ProfileUse.hpp"
#include "registry/Registries.hpp"
#include "sim/SimAircraft.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// Builds the profile list from the registry, chooses the profile of the loaded aircraft, tells the
/// simulator source what to read and reads the cabin from a sample. Every function is pure and may
/// run on any thread.
struct AircraftProfiles {
  AircraftProfiles() = delete;

  /// The pattern whose group 1 is the ICAO type in a simulator ATC model text.
  static constexpr std::string_view AtcModelKey = "AC_MODEL[ _]([A-Z0-9]+)";

  /// The registry's aircraft-profile entries, highest layer priority first, then by entry id
  /// (ordinal), each with the package it came from.
  static std::vector<AircraftProfile> FromRegistry(const registry::Registries& registries);

  /// The first profile in list order matched by path, else the first matched by title, else
  /// null. Points into `profiles`.
  static const AircraftProfile* Match(const std::vector<AircraftProfile>& profiles,
                                      const sim::SimAircraft* aircraft);

  /// The L-variables the simulator source subscribes to: the ground-service, announcement and
  /// intercom variables, then the profile's own; no duplicates.
  static std::vector<std::string> WatchedLVars(const AircraftProfile* profile);

  /// The number of doors the simulator source reads: one past the highest standard main-door
  /// index of the profile, at least 4.
  static int DoorCount(const AircraftProfile* profile);

  /// The one standard main-door rule used without a confirmed profile's own: door 0 above 0.5.
  static const std::vector<VariableRule>& DefaultDoors();

  /// The cabin as the profile reads it from the sample, leaving out what `use` ignores.
  static CabinState ReadCabin(const AircraftProfile* profile, const sim::SimTelemetry& sample,
                              const ProfileUse& use = {});

  /// Group 1 of the first match of AtcModelKey in `atcModel` ("AC_MODEL_A20N." gives "A20N").
  static std::optional<std::string> AtcModelType(std::string_view atcModel);
};

}  // namespace aislewing::flight
