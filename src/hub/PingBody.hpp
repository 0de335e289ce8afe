#pragma once

#include <cstdint>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Body of "ping" (seat to bridge): a clock probe, echoed in the pong.
struct PingBody {
  std::int32_t Id = 0;
  /// The seat's own clock reading, in the seat's unit; never interpreted.
  double T0 = 0;
};
AISLEWING_WIRE_RECORD(PingBody, Id, T0)

}  // namespace aislewing::hub
