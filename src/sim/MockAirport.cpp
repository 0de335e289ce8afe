/*
 * Compares mock airports and prints them as one line of text for streams.
 */
#include "sim/MockAirport.hpp"

#include <fmt/format.h>

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::sim {

bool operator==(const MockAirport& a, const MockAirport& b) {
  // StandHeading is NaN unless set, and NaN == NaN is false, so with plain == an airport would
  // differ from its own copy.
  return a.Icao == b.Icao && NumbersEqual(a.Lat, b.Lat) && NumbersEqual(a.Lon, b.Lon) &&
         NumbersEqual(a.ElevationFt, b.ElevationFt) &&
         NumbersEqual(a.StandOffsetBearing, b.StandOffsetBearing) &&
         NumbersEqual(a.StandHeading, b.StandHeading) && a.Iata == b.Iata && a.Name == b.Name;
}

std::ostream& operator<<(std::ostream& os, const MockAirport& value) {
  // An absent Iata or Name prints as empty text.
  os << fmt::format(
      "MockAirport {{ Icao = {}, Lat = {}, Lon = {}, ElevationFt = {}, StandOffsetBearing = {}, "
      "StandHeading = {}, Iata = {}, Name = {} }}",
      value.Icao, value.Lat, value.Lon, value.ElevationFt, value.StandOffsetBearing,
      value.StandHeading, value.Iata.value_or(""), value.Name.value_or(""));
  return os;
}

}  // namespace aislewing::sim
