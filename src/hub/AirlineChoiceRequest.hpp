#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Which airline an ambiguous airline code means (POST /api/admin/resolution/airline-choice).
struct AirlineChoiceRequest {
  std::optional<std::string> Code;
  /// The chosen airline's key; none, empty or white space forgets the choice.
  std::optional<std::string> Key;
};
AISLEWING_WIRE_RECORD(AirlineChoiceRequest, Code, Key)

}  // namespace aislewing::hub
