#pragma once

#include <cstdint>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The seats' boot sequence setting and the bridge window's skip counter.
struct BootBody {
  /// "off", "short" or "long".
  std::string Length = "short";
  std::int32_t Skip = 0;
};
AISLEWING_WIRE_RECORD(BootBody, Length, Skip)

}  // namespace aislewing::hub
