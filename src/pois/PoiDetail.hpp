#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"
#include "pois/PhotoCredit.hpp"
#include "pois/PoiFacts.hpp"

namespace aislewing::pois {

/// One place with its encyclopedia intro, as a seat opens it (GET /api/pois/{id}).
struct PoiDetail {
  std::string Id;
  std::string Type;
  /// In the seat's language.
  std::string Name;
  double Lat = 0;
  double Lon = 0;
  std::optional<std::string> Country{};
  bool Unesco = false;
  std::optional<std::string> Iata{};
  std::optional<PoiFacts> Facts{};
  std::optional<std::string> Description{};
  /// The wiki language code of the description.
  std::optional<std::string> DescriptionLanguage{};
  std::optional<std::string> WikipediaTitle{};
  std::optional<std::string> WikipediaUrl{};
  /// The text's licence line; set whenever a title is.
  std::optional<std::string> Attribution{};
  /// Filled by the route from the photo service; never by the POI service.
  std::optional<PhotoCredit> Photo{};
};
AISLEWING_WIRE_RECORD(PoiDetail, Id, Type, Name, Lat, Lon, Country, Unesco, Iata, Facts,
                      Description, DescriptionLanguage, WikipediaTitle, WikipediaUrl, Attribution,
                      Photo)

}  // namespace aislewing::pois
