#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "common/OrderedMap.hpp"
#include "registry/Boxed.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// How a profile recognises a simulator aircraft: pieces of its title or of its file path,
/// compared ignoring case by the flight state.
struct ProfileMatch {
  std::optional<RegistryList<std::string>> TitleContains;
  std::optional<RegistryList<std::string>> PathContains;

  friend bool operator==(const ProfileMatch&, const ProfileMatch&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProfileMatch& value);
};
AISLEWING_JSON_FIELDS(ProfileMatch, TitleContains, PathContains)

/// One reading of the aircraft: a simulator variable ("standard"), a local variable ("lvar"),
/// or none ("unsupported").
struct ProfileVariable {
  std::optional<std::string> Source;
  std::optional<std::string> Variable;
  /// A reading strictly above it is on.
  std::optional<double> OnAbove;
  /// Reading written as text (a whole number as plain digits) to "on", "off" or "unknown".
  std::optional<OrderedMap<std::string, std::string>> ValueMap;

  friend bool operator==(const ProfileVariable&, const ProfileVariable&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProfileVariable& value);
};
AISLEWING_JSON_FIELDS(ProfileVariable, Source, Variable, OnAbove, ValueMap)

struct ProfileDoors {
  /// Readings of the main (boarding) doors.
  std::optional<RegistryList<ProfileVariable>> Main;

  friend bool operator==(const ProfileDoors&, const ProfileDoors&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProfileDoors& value);
};
AISLEWING_JSON_FIELDS(ProfileDoors, Main)

struct ProfileSigns {
  std::optional<ProfileVariable> Seatbelt;
  std::optional<ProfileVariable> NoSmoking;
  /// The label JSON as written (see SignLabels::Parse); undefined when absent.
  JsonValue NoSmokingLabel;

  friend bool operator==(const ProfileSigns&, const ProfileSigns&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProfileSigns& value);
};
AISLEWING_JSON_FIELDS(ProfileSigns, Seatbelt, NoSmoking, NoSmokingLabel)

/// One local variable to watch and log.
struct ProfileWatch {
  /// With or without the "L:" prefix; blank means the item is unusable.
  std::string Variable;
  std::optional<std::string> Note;

  friend bool operator==(const ProfileWatch&, const ProfileWatch&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProfileWatch& value);
};
AISLEWING_JSON_FIELDS(ProfileWatch, Variable, Note)

/// One entry of the "aircraftProfiles" registry: how to recognise one simulator aircraft and
/// where it keeps its power, door and cabin-sign readings. Read only; nothing writes it back.
struct AircraftProfileEntry {
  /// The registry key as written (the catalog registers it trimmed).
  std::string Id;
  Boxed<std::string> Name;
  Boxed<ProfileMatch> Match;
  Boxed<std::string> IcaoType;
  Boxed<std::string> AircraftVersion;
  Boxed<std::string> VerifiedBy;
  Boxed<ProfileVariable> Power;
  Boxed<ProfileDoors> Doors;
  Boxed<ProfileSigns> Signs;
  Boxed<OrderedMap<std::string, ProfileVariable>> Overrides;
  Boxed<std::string> Plugin;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  /// Exactly "confirmed" marks a confirmed profile.
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;
  Boxed<RegistryList<ProfileWatch>> Watch;
  Boxed<ProfileVariable> IfeSwitch;

  friend bool operator==(const AircraftProfileEntry&, const AircraftProfileEntry&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AircraftProfileEntry& value);
};
AISLEWING_JSON_FIELDS(AircraftProfileEntry, Id, Name, Match, IcaoType, AircraftVersion, VerifiedBy,
                      Power, Doors, Signs, Overrides, Plugin, Source, LastVerified, Confidence,
                      Notes, Watch, IfeSwitch)

/// One entry of the "aircraftTypes" registry: an aircraft type's family and size, by which a
/// fleet rule of a similar type can be borrowed.
struct AircraftTypeEntry {
  std::string Id;
  Boxed<std::string> Family;
  /// "regional", "narrowbody" or "widebody".
  Boxed<std::string> Size;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;

  friend bool operator==(const AircraftTypeEntry&, const AircraftTypeEntry&) = default;
};
AISLEWING_JSON_FIELDS(AircraftTypeEntry, Id, Family, Size, Source, LastVerified, Confidence, Notes)

}  // namespace aislewing::registry
