#pragma once

#include <cstdint>

#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// The destination's version and whether its data is still being gathered.
struct DestinationState {
  std::int32_t Version = 0;
  bool Loading = false;
};
AISLEWING_WIRE_RECORD(DestinationState, Version, Loading)

}  // namespace aislewing::destination
