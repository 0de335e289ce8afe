#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Jump of the mock flight to a step (POST /api/admin/mock/jump).
struct JumpRequest {
  /// A mock step's name, exact case.
  std::optional<std::string> Step;
};
AISLEWING_WIRE_RECORD(JumpRequest, Step)

}  // namespace aislewing::hub
