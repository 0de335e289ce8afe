#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/OrderedMap.hpp"
#include "common/WireRecord.hpp"
#include "pois/PhotoRecord.hpp"

namespace aislewing::destination {

/// One place of a guide.
struct GuideItem {
  /// Unique inside the guide; country places begin with "country/".
  std::string Key;
  std::string Kind;
  std::string Name;
  std::optional<std::string> Alt;
  std::optional<std::string> Area;
  std::optional<std::string> Price;
  std::optional<std::string> Hours;
  std::optional<std::string> Address;
  std::optional<std::string> Directions;
  std::optional<std::string> CheckIn;
  std::optional<std::string> CheckOut;
  std::optional<std::string> Text;
  /// The travel-wiki article the place was found in.
  std::optional<std::string> Article;
  std::optional<std::string> Wikidata;
  /// Degrees.
  std::optional<double> Lat;
  std::optional<double> Lon;
  /// Labels by language.
  std::optional<OrderedMap<std::string, std::string>> Names;
  /// Encyclopedia article titles by wiki language.
  std::optional<OrderedMap<std::string, std::string>> Titles;
  /// Media file names of the place's images.
  std::optional<std::vector<std::string>> Files;
  std::optional<pois::PhotoRecord> Photo;
};
AISLEWING_WIRE_RECORD(GuideItem, Key, Kind, Name, Alt, Area, Price, Hours, Address, Directions,
                      CheckIn, CheckOut, Text, Article, Wikidata, Lat, Lon, Names, Titles, Files,
                      Photo)

}  // namespace aislewing::destination
