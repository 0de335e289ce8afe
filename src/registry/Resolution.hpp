#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/Json.hpp"
#include "common/OrderedMap.hpp"
#include "registry/MapEntry.hpp"
#include "registry/ResolutionOverrides.hpp"
#include "registry/ResolutionRecord.hpp"
#include "registry/ResolvedCabin.hpp"
#include "registry/ResolvedFit.hpp"
#include "registry/SafetyVideoResolution.hpp"

namespace aislewing::registry {

/// The airline of the flight, copied from its registry entry.
struct ResolvedAirline {
  std::string Icao;
  std::optional<std::string> Iata;
  std::optional<std::string> Name;
  /// The entry's languages; ["en"] when it has none.
  std::vector<std::string> Languages;
  std::optional<std::string> Units;
  std::optional<std::string> ClockFormat;
  std::optional<std::string> BoundaryView;
  bool Custom = false;
  std::optional<std::string> Ceased;
  /// The ICAO code, or for an alternate the ICAO code, "/" and its package id.
  std::string Key;
  std::string Package;
  std::optional<std::string> Confidence;
  /// For a regular airline, which package set each merged member; empty otherwise.
  OrderedMap<std::string, std::string> Sources;
};
AISLEWING_RESOLUTION_RECORD(ResolvedAirline, Icao, Iata, Name, Languages, Units, ClockFormat,
                            BoundaryView, Custom, Ceased, Key, Package, Confidence, Sources)

/// One airline an ambiguous code can mean.
struct AirlineOption {
  std::string Key;
  std::string Icao;
  std::optional<std::string> Iata;
  /// The entry's display name.
  std::string Name;
  /// "active", "ceased" or "custom".
  std::string Kind;
  std::optional<std::string> Ceased;
  std::string Package;
};
AISLEWING_RESOLUTION_RECORD(AirlineOption, Key, Icao, Iata, Name, Kind, Ceased, Package)

/// The airlines one code can mean, and the one taken.
struct AirlineChoice {
  /// Trimmed and upper-cased.
  std::string Code;
  std::vector<AirlineOption> Options;
  std::string Chosen;
  /// The choice came from the remembered answers.
  bool Remembered = false;
};
AISLEWING_RESOLUTION_RECORD(AirlineChoice, Code, Options, Chosen, Remembered)

/// One line of the decision log.
struct ResolutionStep {
  std::string Topic;
  std::string Message;
};
AISLEWING_RESOLUTION_RECORD(ResolutionStep, Topic, Message)

/// A piece the flight would use if an installed package provided it.
struct MissingPiece {
  /// "airline-package", "system", "gui", "map", "module", "portal" or "branding".
  std::string Kind;
  std::string Id;
  std::string Message;
  /// Where packages can be found; none when no homepage is configured.
  std::optional<std::string> Homepage;
};
AISLEWING_RESOLUTION_RECORD(MissingPiece, Kind, Id, Message, Homepage)

/// The resolved IFE of one flight, with its decision log. Built whole by the resolver and never
/// changed afterwards.
struct Resolution {
  std::optional<ResolvedAirline> Airline;
  std::optional<::aislewing::registry::AirlineChoice> AirlineChoice;
  ResolvedFit Fit;
  /// "seatback", "portal" or "portal-no-ife".
  std::string Mode;
  ResolvedSystem System;
  ResolvedGui Gui;
  /// Always holds "screens" > "map" > "product", the id of Map.
  JsonObject Presentation;
  ResolvedPiece Map;
  std::optional<::aislewing::registry::MapOverrides> MapOverrides;
  ::aislewing::registry::MapProduct MapProduct;
  ResolvedPiece Portal;
  std::vector<ResolvedSection> Sections;
  std::vector<ResolvedClass> Classes;
  ResolvedSeatMap SeatMap;
  ResolvedBranding Branding;
  SafetyVideoResolution SafetyVideo;
  /// None in the "seatback" mode.
  std::optional<std::string> Notice;
  std::vector<ResolutionStep> Log;
  std::vector<MissingPiece> Missing;
  ResolutionOverrides Overrides;
};
AISLEWING_RESOLUTION_RECORD(Resolution, Airline, AirlineChoice, Fit, Mode, System, Gui,
                            Presentation, Map, MapOverrides, MapProduct, Portal, Sections, Classes,
                            SeatMap, Branding, SafetyVideo, Notice, Log, Missing, Overrides)

}  // namespace aislewing::registry
