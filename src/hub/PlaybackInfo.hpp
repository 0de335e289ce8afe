#pragma once

#include <vector>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The speed controls of a source that plays back (the mock flight or a trace replay).
struct PlaybackInfo {
  bool Paused = false;
  /// Multiple of real time; always one of Rates.
  double Rate = 1;
  /// Every rate the source accepts, ascending.
  std::vector<double> Rates;
};
AISLEWING_WIRE_RECORD(PlaybackInfo, Paused, Rate, Rates)

}  // namespace aislewing::hub
