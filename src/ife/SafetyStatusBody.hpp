#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// Body of "safety-status" (seat to bridge): the seat's report on the safety-video programme.
struct SafetyStatusBody {
  /// The programme run the report is about.
  std::int32_t Run = 0;
  /// The seat's playback mode word; a report without one, or longer than 20 UTF-16 code units, is
  /// ignored.
  std::optional<std::string> Mode;
  std::optional<double> ErrorMs;
  std::optional<std::string> VideoId;
  /// The video's duration in seconds as the seat's player measured it.
  std::optional<double> DurationS;
  /// Free text; the hub keeps its first 200 UTF-16 code units.
  std::optional<std::string> Detail;
};
AISLEWING_WIRE_RECORD(SafetyStatusBody, Run, Mode, ErrorMs, VideoId, DurationS, Detail)

}  // namespace aislewing::ife
