#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "destination/CityWeather.hpp"

namespace aislewing::destination {

/// The weather of the cities along the route, the most famous first.
struct CityWeatherBody {
  std::int32_t Version = 0;
  std::vector<CityWeather> Cities;
  /// Empty while there are no cities.
  std::vector<std::string> Attribution;
};
AISLEWING_WIRE_RECORD(CityWeatherBody, Version, Cities, Attribution)

}  // namespace aislewing::destination
