#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/OrderedMap.hpp"
#include "common/WireRecord.hpp"
#include "destination/GuideGroup.hpp"
#include "destination/GuideIntros.hpp"
#include "destination/GuideTextPart.hpp"
#include "pois/PhotoRecord.hpp"

namespace aislewing::destination {

/// The stored guide of one city.
struct GuideData {
  /// Always 1; a stored guide with another value is not used.
  std::int32_t Format = 1;
  /// Knowledge-base item id of the city; names the cache file.
  std::string CityId;
  /// The destination airport the guide was built for.
  std::string Icao;
  /// When the text was fetched (29 days earlier when the country's places failed).
  DateTimeOffset Fetched;
  /// The city's travel-wiki article; none: the guide shows nothing.
  std::optional<std::string> Article;
  std::vector<std::string> Overview;
  std::optional<GuideTextPart> Airport;
  std::vector<GuideGroup> Sights;
  std::vector<GuideGroup> Hotels;
  std::vector<GuideGroup> Restaurants;
  std::vector<GuideGroup> Country;
  std::optional<std::string> CountryIso;
  std::optional<std::string> AirportItem;
  std::optional<std::vector<std::string>> AirportFiles;
  std::optional<pois::PhotoRecord> AirportPhoto;
  bool PhotosChosen = false;
  GuideIntros Intros;
  std::optional<std::string> RegionId;
  std::optional<OrderedMap<std::string, std::string>> RegionNames;

  /// Every item of Sights, Hotels, Restaurants and Country, in that order, group by group.
  std::vector<GuideItem> Items() const;
  /// A copy whose items are replaced by `map` applied to each, in order; the copy shares the
  /// intro map.
  GuideData MapItems(const std::function<GuideItem(const GuideItem&)>& map) const;
};
AISLEWING_WIRE_RECORD(GuideData, Format, CityId, Icao, Fetched, Article, Overview, Airport, Sights,
                      Hotels, Restaurants, Country, CountryIso, AirportItem, AirportFiles,
                      AirportPhoto, PhotosChosen, Intros, RegionId, RegionNames)

}  // namespace aislewing::destination
