#pragma once

#include <cstdint>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// State of the shared video timeline experiment. Times are UTC milliseconds since 1970.
struct SyncSpikeTimeline {
  /// Timeline revision.
  std::int32_t Seq = 0;
  std::string VideoId;
  bool Active = false;
  std::int64_t AnchorMs = 0;
  std::int64_t AnchorPositionMs = 0;
  /// 1 advancing, 0 standing.
  std::int32_t Rate = 0;
  std::int64_t NowMs = 0;
  std::int32_t RttMs = 0;
  std::int32_t JitterMs = 0;
};
AISLEWING_WIRE_RECORD(SyncSpikeTimeline, Seq, VideoId, Active, AnchorMs, AnchorPositionMs, Rate,
                      NowMs, RttMs, JitterMs)

}  // namespace aislewing::hub
