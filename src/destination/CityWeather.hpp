#pragma once

#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// One city along the route with its nearest station's report.
struct CityWeather {
  /// The city's knowledge-base item id.
  std::string Id;
  /// The city's name in the asked language.
  std::string Name;
  double Lat = 0;
  double Lon = 0;
  /// The reporting station's ICAO code.
  std::string Station;
  DateTimeOffset ObservedUtc;
  std::optional<double> TempC;
  std::string Condition;
};
AISLEWING_WIRE_RECORD(CityWeather, Id, Name, Lat, Lon, Station, ObservedUtc, TempC, Condition)

}  // namespace aislewing::destination
