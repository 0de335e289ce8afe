#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "registry/Boxed.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// An airline's changes to the map product it is shown with.
struct MapOverrides {
  std::optional<RegistryList<std::string>> Views;
  std::optional<std::string> Units;
  std::optional<RegistryList<std::string>> PoiSets;
  std::optional<bool> RamadanTimes;
  std::optional<RegistryList<std::string>> AddViews;
  friend bool operator==(const MapOverrides&, const MapOverrides&) = default;
};
AISLEWING_JSON_FIELDS(MapOverrides, Views, Units, PoiSets, RamadanTimes, AddViews)

/// One entry of the "maps" registry: a moving-map product. Raw members keep the JSON as written.
struct MapEntry {
  std::string Id;
  std::string Vendor;
  std::string Name;
  Boxed<std::string> Version;
  Boxed<std::string> ModuleId;
  Boxed<RegistryList<std::string>> Views;
  Boxed<RegistryList<std::string>> AirlineViews;
  Boxed<JsonValue> AutoCycle;
  Boxed<JsonValue> Units;
  Boxed<JsonValue> FlightDataFields;
  Boxed<JsonValue> ScheduleStatus;
  Boxed<RegistryList<std::string>> PoiSets;
  Boxed<JsonValue> Interaction;
  std::optional<bool> NativePoi;
  Boxed<JsonValue> PoiPopups;
  Boxed<JsonValue> WorldClock;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;
  Boxed<JsonObject> ViewNames;
  Boxed<JsonObject> Labels;
  Boxed<JsonObject> Lines;
  Boxed<RegistryList<std::string>> Features;
  Boxed<JsonObject> Parts;

  /// The screen-wording keys the seat screens read, in the order messages list them.
  static constexpr std::array<std::string_view, 8> KnownStrings{
      "welcome",        "welcomeFlight",         "farewell",      "cabin_first",
      "cabin_business", "cabin_premium-economy", "cabin_economy", "guide_title"};
  /// Whether `key` is exactly (with case) one of KnownStrings.
  static bool IsKnownString(std::string_view key);

  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};
AISLEWING_JSON_FIELDS(MapEntry, Id, Vendor, Name, Version, ModuleId, Views, AirlineViews, AutoCycle,
                      Units, FlightDataFields, ScheduleStatus, PoiSets, Interaction, NativePoi,
                      PoiPopups, WorldClock, Source, LastVerified, Confidence, Notes, ViewNames,
                      Labels, Lines, Features, Parts)

}  // namespace aislewing::registry
