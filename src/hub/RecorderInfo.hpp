#pragma once

#include <cstdint>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The running trace recording.
struct RecorderInfo {
  /// The recording's file name without folder.
  std::string File;
  /// Frames written so far.
  std::int64_t Frames = 0;
  /// Seconds since the recording started.
  double Seconds = 0;
};
AISLEWING_WIRE_RECORD(RecorderInfo, File, Frames, Seconds)

}  // namespace aislewing::hub
