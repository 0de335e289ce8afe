#pragma once

#include <optional>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"
#include "pois/Poi.hpp"

namespace aislewing::destination {

/// One entry of the served-city cache: the city an airport serves and when it was fetched.
struct ServedCity {
  /// None when the file holds null.
  std::optional<pois::Poi> City;
  /// When the city was fetched, UTC.
  DateTimeOffset Checked;
};
AISLEWING_WIRE_RECORD(ServedCity, City, Checked)

}  // namespace aislewing::destination
