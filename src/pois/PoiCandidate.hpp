#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/JsonBind.hpp"

namespace aislewing::pois {

/// One row of the corridor's candidate query: a place before its details are fetched.
struct PoiCandidate {
  std::string Id;
  std::string Type;
  double Lat = 0;
  double Lon = 0;
  std::int32_t Sitelinks = 0;
  bool Unesco = false;
  bool Narrow = false;

  friend bool operator==(const PoiCandidate&, const PoiCandidate&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PoiCandidate& candidate);
};
AISLEWING_JSON_FIELDS(PoiCandidate, Id, Type, Lat, Lon, Sitelinks, Unesco, Narrow)

}  // namespace aislewing::pois
