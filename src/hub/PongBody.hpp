#pragma once

#include <cstdint>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Body of "pong" (bridge to seat): the answer to one ping.
struct PongBody {
  std::int32_t Id = 0;
  double T0 = 0;
  /// The bridge's UTC clock in milliseconds since 1970, rounded to 3 decimals (halves to even).
  double At = 0;
};
AISLEWING_WIRE_RECORD(PongBody, Id, T0, At)

}  // namespace aislewing::hub
