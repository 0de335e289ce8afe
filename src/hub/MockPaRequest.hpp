#pragma once

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The mock flight's announcement signal (POST /api/admin/mock/pa); absent reads as off.
struct MockPaRequest {
  bool Active = false;
};
AISLEWING_WIRE_RECORD(MockPaRequest, Active)

}  // namespace aislewing::hub
