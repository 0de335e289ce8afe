#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// A flight phase set by hand (POST /api/admin/flight/phase).
struct PhaseRequest {
  /// A flight phase's name, exact case.
  std::optional<std::string> Phase;
};
AISLEWING_WIRE_RECORD(PhaseRequest, Phase)

}  // namespace aislewing::hub
