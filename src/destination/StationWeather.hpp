#pragma once

#include <string>

#include "common/WireRecord.hpp"
#include "destination/DestinationWeather.hpp"

namespace aislewing::destination {

/// One station's report of an area answer; never sent to seats.
struct StationWeather {
  /// The station's ICAO code as the answer gives it.
  std::string Icao;
  double Lat = 0;
  double Lon = 0;
  DestinationWeather Weather;
};
AISLEWING_WIRE_RECORD(StationWeather, Icao, Lat, Lon, Weather)

}  // namespace aislewing::destination
