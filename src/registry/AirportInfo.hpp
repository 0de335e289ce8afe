#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace aislewing::registry {

/// One line of the airport table.
struct AirportInfo {
  /// Exactly as in the file: the key.
  std::string Icao;
  std::optional<std::string> Iata;
  /// May be empty.
  std::string Name;
  std::optional<std::string> City;
  std::optional<std::string> Country;
  double Lat = 0;
  double Lon = 0;

  friend bool operator==(const AirportInfo&, const AirportInfo&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AirportInfo& value);
};

}  // namespace aislewing::registry
