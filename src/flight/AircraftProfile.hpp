#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "flight/SignLabelRule.hpp"
#include "flight/VariableRule.hpp"
#include "registry/AircraftProfileEntry.hpp"
#include "sim/SimAircraft.hpp"

namespace aislewing::flight {

/// The flight state's view of a registry aircraft profile: which aircraft it matches and where
/// that aircraft keeps its power, main doors, cabin signs and no-smoking label. Immutable.
struct AircraftProfile {
  std::string Id;
  std::optional<std::string> Name;
  /// Title fragments that select this profile.
  std::vector<std::string> TitleContains;
  std::optional<std::string> IcaoType;
  std::optional<VariableRule> Power;
  /// Rules the registry marks "unsupported" or leaves without a variable are left out.
  std::vector<VariableRule> MainDoors;
  std::optional<VariableRule> Seatbelt;
  std::optional<VariableRule> NoSmoking;
  /// Who verified the profile, else its last verification date, else "".
  std::string Verified;
  std::optional<std::string> AircraftVersion;
  std::optional<std::string> LastVerified;
  /// The package the entry came from.
  std::optional<std::string> Package;
  std::optional<std::string> Confidence;
  std::optional<SignLabelRule> NoSmokingLabel;
  /// Further L-variables to watch and log, each in "L:" form.
  std::vector<registry::ProfileWatch> Watch;
  /// Aircraft-file path fragments that select this profile.
  std::vector<std::string> PathContains;
  /// The in-flight-entertainment power switch.
  std::optional<VariableRule> IfeSwitch;

  /// The profile of one registry entry and the package it came from. An entry without a match
  /// part matches no aircraft.
  static AircraftProfile From(const registry::AircraftProfileEntry& entry,
                              std::optional<std::string> package);

  /// `Confidence` is exactly "confirmed".
  bool Confirmed() const { return Confidence == "confirmed"; }
  /// `NoSmokingLabel`, or the default rule.
  SignLabelRule Label() const;
  /// "path" when a path fragment occurs in the aircraft's (non-empty) path, else "title" when a
  /// title fragment occurs in its title (both ignoring case), else none.
  std::optional<std::string> MatchKind(const sim::SimAircraft& aircraft) const;
  /// The L-variables the profile reads: of the sign, power, IFE-switch and door rules that read
  /// one, the label's variable, then the watch items.
  std::vector<std::string> LVars() const;

  friend bool operator==(const AircraftProfile&, const AircraftProfile&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AircraftProfile& value);
};

}  // namespace aislewing::flight
