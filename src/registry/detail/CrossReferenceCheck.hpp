#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.hpp"
#include "registry/CatalogIssue.hpp"
#include "registry/Registries.hpp"

namespace aislewing::registry::detail {

/// One run of the cross-reference check: the passes in their fixed order, appending to one list.
///
/// Threading: used on the calling thread only; reads the registries, changes nothing else.
class CrossReferenceCheck {
 public:
  explicit CrossReferenceCheck(const Registries& registries) : r_(registries) {}

  std::vector<CatalogIssue> Run();

 private:
  /// Where an issue about an entry points: the package and file of its Sourced record.
  struct Origin {
    const std::string& Package;
    const std::string& File;
  };
  template <typename T>
  static Origin OriginOf(const Sourced<T>& sourced) {
    return {sourced.Package, sourced.File};
  }

  void Error(Origin origin, std::string message);
  void Warning(Origin origin, std::string message);

  bool IsAcceptableSystem(const std::optional<std::string>& systemId) const;
  void CheckGuiReference(Origin origin, const std::string& label,
                         const std::optional<std::string>& guiId,
                         const std::optional<std::string>& systemId);
  void CheckPresentationMapProduct(Origin origin, const std::string& label,
                                   const Boxed<JsonObject>& presentation);

  void CheckGenericEntries();
  void CheckAirlines();
  void CheckAirline(const Sourced<AirlineEntry>& airline);
  void CheckFit(Origin origin, const std::string& label, const Fit& fit, bool isDefaultFit);
  void CheckFleetTypes(Origin origin, const std::string& airlineLabel, const AirlineEntry& airline);
  void CheckAircraftTypes();
  void CheckSeatMaps();
  void CheckSeatMap(const Sourced<SeatMapEntry>& seatMap);
  void CheckSharedSeatMapTypes();
  void CheckSystems();
  void CheckGuis();
  void CheckDefaultGuis();
  void CheckSafetyVideos();
  void CheckMaps();
  void CheckMap(const Sourced<MapEntry>& map);
  void CheckMapParts(Origin origin, const std::string& label, const MapEntry& map);
  void CheckPortals();
  void CheckAircraftProfiles();
  void CheckAircraftProfile(const Sourced<AircraftProfileEntry>& profile);
  void CheckBranding();
  void CheckBrandingContribution(const std::string& id, const Sourced<JsonObject>& contribution);

  const Registries& r_;
  std::vector<CatalogIssue> issues_;
};

}  // namespace aislewing::registry::detail
