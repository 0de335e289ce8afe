#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::pois {

/// The aircraft's position relative to the corridor's places.
struct PoiNow {
  std::optional<std::string> SeaId;
  std::optional<std::string> Country;
  /// Distance flown along the route, rounded to 1 decimal.
  std::optional<double> AlongKm;
};
AISLEWING_WIRE_RECORD(PoiNow, SeaId, Country, AlongKm)

}  // namespace aislewing::pois
