#pragma once

#include <cstdint>
#include <optional>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// State of the media trigger experiment.
struct MediaSpikeTrigger {
  /// Triggers so far.
  std::int32_t Seq = 0;
  /// UTC milliseconds of the last trigger; none before the first.
  std::optional<std::int64_t> AtMs;
  /// The bridge's UTC clock in milliseconds when the record was made.
  std::int64_t NowMs = 0;
};
AISLEWING_WIRE_RECORD(MediaSpikeTrigger, Seq, AtMs, NowMs)

}  // namespace aislewing::hub
