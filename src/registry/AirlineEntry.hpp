#pragma once

#include <optional>
#include <string>

#include "common/JsonBind.hpp"
#include "registry/Boxed.hpp"
#include "registry/MapEntry.hpp"
#include "registry/RegistryList.hpp"
#include "registry/SeatMapEntry.hpp"

namespace aislewing::registry {

/// One cabin class of a fit, with its own system and GUI where they differ from the fit's.
struct CabinClassFit {
  std::string Id;
  std::optional<std::string> Name;
  std::optional<std::string> IfeSystemId;
  std::optional<std::string> GuiId;
  std::optional<::aislewing::registry::SeatLayout> SeatLayout;
  friend bool operator==(const CabinClassFit&, const CabinClassFit&) = default;
};
AISLEWING_JSON_FIELDS(CabinClassFit, Id, Name, IfeSystemId, GuiId, SeatLayout)

/// A fleet rule (or an airline's default fit): what the aircraft of some types carry.
struct Fit {
  std::optional<RegistryList<std::string>> AircraftTypes;
  std::optional<std::string> IfeSystemId;
  std::optional<std::string> IfeGeneration;
  std::optional<std::string> GuiId;
  std::optional<bool> Streaming;
  std::optional<RegistryList<CabinClassFit>> Classes;
  std::optional<std::string> Confidence;
  std::optional<std::string> Source;
  std::optional<std::string> LastVerified;
  std::optional<std::string> Notes;
  std::optional<std::string> MapProductId;
  friend bool operator==(const Fit&, const Fit&) = default;
};
AISLEWING_JSON_FIELDS(Fit, AircraftTypes, IfeSystemId, IfeGeneration, GuiId, Streaming, Classes,
                      Confidence, Source, LastVerified, Notes, MapProductId)

/// An airline's hub and destination airports, for its route map.
struct AirlineNetwork {
  std::optional<RegistryList<std::string>> Hubs;
  std::optional<RegistryList<std::string>> Destinations;
  friend bool operator==(const AirlineNetwork&, const AirlineNetwork&) = default;
};
AISLEWING_JSON_FIELDS(AirlineNetwork, Hubs, Destinations)

/// One entry of the "airlines" registry, or the merge of several layers' entries for one code.
struct AirlineEntry {
  std::string Icao;
  Boxed<std::string> Iata;
  Boxed<std::string> Name;
  Boxed<std::string> Callsign;
  Boxed<RegistryList<std::string>> Languages;
  Boxed<std::string> Units;
  Boxed<std::string> ClockFormat;
  Boxed<std::string> BoundaryView;
  Boxed<std::string> PedPortalId;
  Boxed<std::string> BrandingId;
  bool Custom = false;
  Boxed<std::string> TemplateAirline;
  Boxed<std::string> Ceased;
  Boxed<RegistryList<Fit>> Fleet;
  Boxed<Fit> DefaultFit;
  Boxed<::aislewing::registry::MapOverrides> MapOverrides;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;
  Boxed<AirlineNetwork> Network;
  Boxed<std::string> PortalMapId;

  /// A custom or ceased variant, kept apart from the regular entry of its code.
  bool IsAlternate() const;
  /// The name when it is not empty; else "Generic" for the code "*"; else the code.
  std::string DisplayName() const;

  friend bool operator==(const AirlineEntry&, const AirlineEntry&) = default;
};
AISLEWING_JSON_FIELDS(AirlineEntry, Icao, Iata, Name, Callsign, Languages, Units, ClockFormat,
                      BoundaryView, PedPortalId, BrandingId, Custom, TemplateAirline, Ceased, Fleet,
                      DefaultFit, MapOverrides, Source, LastVerified, Confidence, Notes, Network,
                      PortalMapId)

}  // namespace aislewing::registry
