#pragma once

#include <optional>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Pause and rate of a source that plays back (POST /api/admin/playback); none leaves a member
/// unchanged.
struct PlaybackRequest {
  std::optional<bool> Paused;
  std::optional<double> Rate;
};
AISLEWING_WIRE_RECORD(PlaybackRequest, Paused, Rate)

}  // namespace aislewing::hub
