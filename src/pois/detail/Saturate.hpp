#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace aislewing::pois::detail {

/// A whole-valued double as a 32-bit integer: values beyond the range become its nearest end,
/// NaN becomes 0; never undefined behaviour.
inline std::int32_t SaturateToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace aislewing::pois::detail
