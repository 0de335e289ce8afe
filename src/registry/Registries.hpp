#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.hpp"
#include "common/OrderedMap.hpp"
#include "common/Text.hpp"
#include "registry/AircraftProfileEntry.hpp"
#include "registry/AirlineEntry.hpp"
#include "registry/GuiEntry.hpp"
#include "registry/MapEntry.hpp"
#include "registry/PackageManifest.hpp"
#include "registry/PortalEntry.hpp"
#include "registry/ReplacedEntry.hpp"
#include "registry/SafetyVideoEntry.hpp"
#include "registry/SeatMapEntry.hpp"
#include "registry/Sourced.hpp"
#include "registry/SystemEntry.hpp"

namespace aislewing::registry {

/// A registry map: keys compared ignoring case (ordinal), in the order first stored, keeping the
/// key text first stored.
template <typename T>
using KeyedMap = OrderedMap<std::string, T, Text::IgnoreCaseHash, Text::IgnoreCaseEqual>;

/// The merged content of all loaded packages. Filled only while its catalog loads; read-only
/// afterwards.
///
/// Threading: after the load any number of threads may run lookups at once.
struct Registries {
  KeyedMap<Sourced<AirlineEntry>> Airlines;
  /// Custom and ceased variants, at most one per package.
  KeyedMap<std::vector<Sourced<AirlineEntry>>> Alternates;
  /// Which package set each merged member of an airline (member path to package id).
  KeyedMap<OrderedMap<std::string, std::string>> AirlineContributors;
  KeyedMap<Sourced<SystemEntry>> Systems;
  KeyedMap<Sourced<GuiEntry>> Guis;
  KeyedMap<Sourced<MapEntry>> Maps;
  KeyedMap<Sourced<SafetyVideoEntry>> SafetyVideos;
  KeyedMap<Sourced<PortalEntry>> Portals;
  KeyedMap<Sourced<AircraftProfileEntry>> AircraftProfiles;
  KeyedMap<Sourced<AircraftTypeEntry>> AircraftTypes;
  KeyedMap<Sourced<SeatMapEntry>> SeatMaps;
  /// The branding layers of each id, by priority ascending.
  KeyedMap<std::vector<Sourced<JsonObject>>> Branding;
  /// Client module id to the id of the package that provides it.
  KeyedMap<std::string> Modules;
  KeyedMap<PackageModule> ModuleRecords;
  std::vector<ReplacedEntry> Replaced;
  /// Reference-data kind (case-sensitive) to the file's full path and its package.
  OrderedMap<std::string, Sourced<std::string>> ReferenceData;
  /// IATA code to the ICAO code that stands for it.
  KeyedMap<std::string> IataAliases;
  /// IATA code to the ICAO codes of alternates that carry it.
  KeyedMap<std::vector<std::string>> IataCodes;

  /// The airline of a code, an IATA code or an alternate's key ("ABC/package"); none for a blank
  /// code or "*".
  std::optional<Sourced<AirlineEntry>> FindAirline(std::optional<std::string_view> code) const;
  /// Every airline a code can mean: the regular one first, then its alternates; through the IATA
  /// maps only when the code names none directly.
  std::vector<Sourced<AirlineEntry>> AirlineCandidates(std::optional<std::string_view> code) const;
  /// The ICAO code, or for an alternate the ICAO code, "/" and its package id.
  static std::string AirlineKey(const Sourced<AirlineEntry>& airline);
  std::optional<Sourced<AirlineEntry>> FindAlternate(std::string_view icao,
                                                     std::string_view package) const;
  /// Regular airlines in map order, then the alternates.
  std::vector<const Sourced<AirlineEntry>*> AllAirlines() const;
  /// The airlines offered for choice: no "*", by display name ignoring case, regular first, then
  /// by package.
  std::vector<const Sourced<AirlineEntry>*> RealAirlines() const;
  std::int32_t EntryCount() const;
  /// The seat map of highest priority that lists the type (ignoring case).
  std::optional<Sourced<SeatMapEntry>> SeatMapFor(std::optional<std::string_view> type) const;
  /// The GUIs of a system, by id (ordinal).
  std::vector<const Sourced<GuiEntry>*> GuisFor(std::string_view system) const;
  /// The highest-priority default GUI of an airline on a system.
  std::optional<Sourced<GuiEntry>> AirlineGuiFor(std::string_view airline,
                                                 std::string_view system) const;

  friend bool operator==(const Registries&, const Registries&) = default;
};

}  // namespace aislewing::registry
