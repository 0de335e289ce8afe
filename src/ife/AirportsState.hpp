#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// The airport layouts held for the plan's origin and destination.
struct AirportsState {
  std::int32_t Version = 0;
  /// ICAO codes, origin first, each once.
  std::vector<std::string> Layouts;
};
AISLEWING_WIRE_RECORD(AirportsState, Version, Layouts)

}  // namespace aislewing::ife
