#pragma once

#include <cstdint>

#include "common/WireRecord.hpp"
#include "pois/PhotoCredit.hpp"

namespace aislewing::destination {

/// One destination photo: its position (the number of its photo route) and its credit.
struct DestinationPhoto {
  std::int32_t Index = 0;
  pois::PhotoCredit Credit;
};
AISLEWING_WIRE_RECORD(DestinationPhoto, Index, Credit)

}  // namespace aislewing::destination
