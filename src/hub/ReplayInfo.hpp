#pragma once

#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The trace replay as the bridge window shows it.
struct ReplayInfo {
  /// The trace's file name without folder.
  std::string File;
  /// Playback position in seconds of recorded time.
  double PositionSeconds = 0;
  /// Recorded time of the trace's last frame, in seconds.
  double DurationSeconds = 0;
};
AISLEWING_WIRE_RECORD(ReplayInfo, File, PositionSeconds, DurationSeconds)

}  // namespace aislewing::hub
