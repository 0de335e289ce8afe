#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/JsonBind.hpp"
#include "common/OrderedMap.hpp"
#include "common/Shared.hpp"
#include "pois/PoiFacts.hpp"

namespace aislewing::pois {

/// Texts per language key ("en", "zht", "mul") or per wiki language code, in the source's order.
using PoiTexts = OrderedMap<std::string, std::string>;

/// A place of the knowledge base. The maps and the image list are shared parts compared by
/// identity (the same object), so copies of one place compare equal cheaply.
struct Poi {
  /// The item id: "Q" and digits.
  std::string Id;
  /// The kind as the source classifies it: "city", "capital", "airport", "sea", "river", ...
  std::string Type;
  double Lat = 0;
  double Lon = 0;
  /// Number of wiki sitelinks: the measure of fame by which places are scored.
  std::int32_t Sitelinks = 0;
  /// Name per language key; none is the same as empty.
  Shared<PoiTexts> Names;
  std::optional<std::int32_t> Rank;
  std::optional<std::string> Iata;
  bool Unesco = false;
  std::optional<PoiFacts> Facts;
  /// Two-letter country code.
  std::optional<std::string> Country;
  /// Encyclopedia article title per wiki language code.
  Shared<PoiTexts> Wikipedia;
  /// Media file names of the item's images.
  Shared<std::vector<std::string>> Images;
  std::optional<std::string> CommonsCategory;
  /// A sea of the narrow kind, whose reach is smaller.
  bool Narrow = false;

  /// The first non-empty name for the keys of PoiLanguages::Keys(language); else the first name
  /// there is; else the id.
  std::string DisplayName(std::optional<std::string_view> language) const;

  friend bool operator==(const Poi&, const Poi&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Poi& poi);
};
AISLEWING_JSON_FIELDS(Poi, Id, Type, Lat, Lon, Sitelinks, Names, Rank, Iata, Unesco, Facts, Country,
                      Wikipedia, Images, CommonsCategory, Narrow)

}  // namespace aislewing::pois
