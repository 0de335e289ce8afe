#pragma once

// The fit and IFE pieces of a resolution: fit, system, GUI, map and portal pieces, map product.

#include <optional>
#include <string>
#include <vector>

#include "common/Json.hpp"
#include "registry/MapEntry.hpp"
#include "registry/ResolutionRecord.hpp"
#include "registry/SystemEntry.hpp"

namespace aislewing::registry {

/// The fleet rule that gave the flight its fit, and where the aircraft type came from.
struct ResolvedFit {
  /// "aircraft-type", "family", "size", "airline-default", "airline-any" or "generic".
  std::string Rule;
  std::optional<std::string> AircraftType;
  /// "plan" or "sim"; none with AircraftType.
  std::optional<std::string> AircraftTypeSource;
  std::optional<std::string> IfeGeneration;
  std::optional<std::string> Confidence;
  std::optional<std::string> Notes;
  std::optional<std::string> Source;
  std::optional<std::string> BorrowedFrom;
};
AISLEWING_RESOLUTION_RECORD(ResolvedFit, Rule, AircraftType, AircraftTypeSource, IfeGeneration,
                            Confidence, Notes, Source, BorrowedFrom)

/// The IFE system the seats imitate.
struct ResolvedSystem {
  std::string Id;
  std::string Name;
  /// The system asked for when the generic system stands in for it.
  std::optional<std::string> RequestedId;
  /// None for the built-in fallback.
  std::optional<std::string> Package;
  bool Fallback = false;
  SystemProfile Profile;
};
AISLEWING_RESOLUTION_RECORD(ResolvedSystem, Id, Name, RequestedId, Package, Fallback, Profile)

/// The GUI layout the seats show.
struct ResolvedGui {
  /// For a system's default layout, the system's id.
  std::string Id;
  std::string Name;
  std::string System;
  std::optional<std::string> Airline;
  bool SystemDefault = false;
  /// The first GUI asked for and passed over.
  std::optional<std::string> RequestedId;
  std::optional<std::string> Package;
};
AISLEWING_RESOLUTION_RECORD(ResolvedGui, Id, Name, System, Airline, SystemDefault, RequestedId,
                            Package)

/// A client module: the map product or the wireless portal.
struct ResolvedPiece {
  std::string Id;
  std::string Name;
  std::string ModuleId;
  std::optional<std::string> RequestedId;
  std::optional<std::string> Package;
  bool Fallback = false;
};
AISLEWING_RESOLUTION_RECORD(ResolvedPiece, Id, Name, ModuleId, RequestedId, Package, Fallback)

/// The map settings the clients use, the airline's changes included. JSON members are deep
/// copies of the map entry's values.
struct MapProduct {
  std::vector<std::string> Views;
  std::optional<JsonValue> AutoCycle;
  std::optional<JsonValue> Units;
  std::optional<JsonValue> FlightDataFields;
  std::optional<JsonValue> ScheduleStatus;
  std::vector<std::string> PoiSets;
  std::optional<JsonValue> Interaction;
  bool NativePoi = false;
  std::optional<JsonValue> PoiPopups;
  std::optional<JsonValue> WorldClock;
  bool RamadanTimes = false;
  bool CityWeather = false;
  std::optional<JsonObject> ViewNames;
  std::optional<JsonObject> Labels;
  std::optional<JsonObject> Lines;
  std::optional<JsonObject> Parts;
};
AISLEWING_RESOLUTION_RECORD(MapProduct, Views, AutoCycle, Units, FlightDataFields, ScheduleStatus,
                            PoiSets, Interaction, NativePoi, PoiPopups, WorldClock, RamadanTimes,
                            CityWeather, ViewNames, Labels, Lines, Parts)

}  // namespace aislewing::registry
