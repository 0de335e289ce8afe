#pragma once

// The cabin pieces of a resolution: portal sections, cabin classes, seat map and branding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Json.hpp"
#include "common/OrderedMap.hpp"
#include "registry/ResolutionRecord.hpp"
#include "registry/ResolvedFit.hpp"
#include "registry/SeatMapEntry.hpp"

namespace aislewing::registry {

/// A package module of kind "section".
struct ResolvedSection {
  std::string Id;
  /// The module's name, else its id.
  std::string Name;
  std::string Package;
};
AISLEWING_RESOLUTION_RECORD(ResolvedSection, Id, Name, Package)

/// One branding layer that set at least one value.
struct BrandingLayer {
  /// "generic", "airline", "airline-gui" or "local".
  std::string Layer;
  std::string Id;
  std::optional<std::string> Package;
  std::int32_t Values = 0;
};
AISLEWING_RESOLUTION_RECORD(BrandingLayer, Layer, Id, Package, Values)

/// The branding merged from its layers.
struct ResolvedBranding {
  /// The branding id asked for, as asked; none when none was.
  std::optional<std::string> Id;
  JsonObject Values;
  /// Dotted value path to the label of the layer that set it last (keys exact).
  OrderedMap<std::string, std::string> Sources;
  std::vector<BrandingLayer> Layers;
};
AISLEWING_RESOLUTION_RECORD(ResolvedBranding, Id, Values, Sources, Layers)

/// One cabin class of the fit. The members after SeatLayout are set only where the class differs
/// from the flight; none means the flight's value.
struct ResolvedClass {
  std::string Id;
  std::optional<std::string> Name;
  std::optional<::aislewing::registry::SeatLayout> SeatLayout;
  std::optional<ResolvedSystem> System;
  std::optional<ResolvedGui> Gui;
  std::optional<JsonObject> Presentation;
  std::optional<ResolvedPiece> Map;
  std::optional<::aislewing::registry::MapProduct> MapProduct;
  std::optional<ResolvedBranding> Branding;
};
AISLEWING_RESOLUTION_RECORD(ResolvedClass, Id, Name, SeatLayout, System, Gui, Presentation, Map,
                            MapProduct, Branding)

/// The seat map of the aircraft type; there is always one, also without a seat-map entry.
struct ResolvedSeatMap {
  std::optional<std::string> Id;
  std::optional<std::string> AircraftType;
  std::vector<std::string> Classes;
  /// The entry's decks with every member given (a missing text "", a missing list []).
  std::optional<std::vector<SeatMapDeck>> Decks;
  std::optional<std::string> Package;
};
AISLEWING_RESOLUTION_RECORD(ResolvedSeatMap, Id, AircraftType, Classes, Decks, Package)

}  // namespace aislewing::registry
