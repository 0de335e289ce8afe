#include "sim/MockAirport.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ostream>

namespace aislewing::sim {

namespace {

bool SameNumber(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

bool operator==(const MockAirport& a, const MockAirport& b) {
  return a.Icao == b.Icao && SameNumber(a.Lat, b.Lat) && SameNumber(a.Lon, b.Lon) &&
         SameNumber(a.ElevationFt, b.ElevationFt) &&
         SameNumber(a.StandOffsetBearing, b.StandOffsetBearing) &&
         SameNumber(a.StandHeading, b.StandHeading) && a.Iata == b.Iata && a.Name == b.Name;
}

std::ostream& operator<<(std::ostream& os, const MockAirport& value) {
  os << fmt::format(
      "MockAirport {{ Icao = {}, Lat = {}, Lon = {}, ElevationFt = {}, StandOffsetBearing = {}, "
      "StandHeading = {}, Iata = {}, Name = {} }}",
      value.Icao, value.Lat, value.Lon, value.ElevationFt, value.StandOffsetBearing,
      value.StandHeading, value.Iata.value_or(""), value.Name.value_or(""));
  return os;
}

}  // namespace aislewing::sim
