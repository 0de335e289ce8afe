#pragma once

#include <cstdint>

#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// The en-route city weather's version and the number of cities with a report.
struct CityWeatherState {
  std::int32_t Version = 0;
  std::int32_t Count = 0;
};
AISLEWING_WIRE_RECORD(CityWeatherState, Version, Count)

}  // namespace aislewing::destination
