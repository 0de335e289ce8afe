#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"

namespace aislewing::ife {

/// One airport of the airline's route network, as the airport table lists it.
struct NetworkAirport {
  std::string Icao;
  std::optional<std::string> Iata;
  std::string Name;
  std::optional<std::string> City;
  std::optional<std::string> Country;
  double Lat = 0;
  double Lon = 0;
  /// One of the airline's hubs.
  bool Hub = false;
  friend bool operator==(const NetworkAirport&, const NetworkAirport&) = default;
};
AISLEWING_JSON_FIELDS(NetworkAirport, Icao, Iata, Name, City, Country, Lat, Lon, Hub)

/// The resolved airline's route network for the seat map.
struct NetworkBody {
  std::string AirlineIcao;
  /// Hubs first, then destinations, each code once; at least one is not a hub.
  std::vector<NetworkAirport> Airports;
  std::vector<std::string> Attribution;
  friend bool operator==(const NetworkBody&, const NetworkBody&) = default;
};
AISLEWING_JSON_FIELDS(NetworkBody, AirlineIcao, Airports, Attribution)

}  // namespace aislewing::ife
