#pragma once

#include <cstdint>
#include <optional>

#include "common/WireRecord.hpp"
#include "pois/PoiNow.hpp"

namespace aislewing::pois {

/// The points-of-interest state; Version is the corridor's version counter.
struct PoisState {
  bool Available = false;
  std::int32_t Version = 0;
  double WidthKm = 0;
  std::int32_t Count = 0;
  std::optional<PoiNow> Now;
  bool Loading = false;
  /// Place photos downloaded since the bridge started.
  std::int32_t Photos = 0;
};
AISLEWING_WIRE_RECORD(PoisState, Available, Version, WidthKm, Count, Now, Loading, Photos)

}  // namespace aislewing::pois
