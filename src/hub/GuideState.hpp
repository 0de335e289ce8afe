#pragma once

#include <cstdint>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The destination guide's version and readiness.
struct GuideState {
  std::int32_t Version = 0;
  bool Loading = false;
  /// The guide's data is present together with its main article.
  bool Ready = false;
};
AISLEWING_WIRE_RECORD(GuideState, Version, Loading, Ready)

}  // namespace aislewing::hub
