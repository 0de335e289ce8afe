#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "destination/DestinationPhoto.hpp"
#include "destination/DestinationWeather.hpp"

namespace aislewing::destination {

/// The flight's destination as a seat fetches it: airport, served city, weathers, photos.
struct DestinationBody {
  std::int32_t Version = 0;
  std::string AirportIcao;
  std::string AirportName;
  /// The three city members are none while no city is known.
  std::optional<std::string> CityId;
  std::optional<std::string> CityName;
  std::optional<std::string> Country;
  std::optional<DestinationWeather> Weather;
  std::vector<DestinationPhoto> Photos;
  std::vector<std::string> Attribution;
  std::optional<DestinationWeather> OriginWeather;
};
AISLEWING_WIRE_RECORD(DestinationBody, Version, AirportIcao, AirportName, CityId, CityName, Country,
                      Weather, Photos, Attribution, OriginWeather)

}  // namespace aislewing::destination
