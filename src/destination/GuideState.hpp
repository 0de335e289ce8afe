#pragma once

#include <cstdint>

#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// The destination guide's version and readiness, as the seat state carries it.
struct GuideState {
  std::int32_t Version = 0;
  /// From a new destination airport until its first guide text (or the news of no city).
  bool Loading = false;
  /// The guide's data is present together with its main article.
  bool Ready = false;
};
AISLEWING_WIRE_RECORD(GuideState, Version, Loading, Ready)

}  // namespace aislewing::destination
