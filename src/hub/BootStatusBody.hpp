#pragma once

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Body of "boot-status" (seat to bridge).
struct BootStatusBody {
  /// The seat shows its boot sequence now.
  bool Booting = false;
};
AISLEWING_WIRE_RECORD(BootStatusBody, Booting)

}  // namespace aislewing::hub
