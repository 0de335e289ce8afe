#pragma once

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Body of "pos" (bridge to seats): the position part of the latest telemetry sample, copied
/// member for member.
struct PositionBody {
  /// The sample's simulator time.
  DateTimeOffset T;
  double Lat = 0;
  double Lon = 0;
  /// Above mean sea level.
  double AltFt = 0;
  double HeadingTrue = 0;
  double TrackTrue = 0;
  double GroundSpeedKt = 0;
  double VerticalSpeedFpm = 0;
  bool OnGround = false;
  bool Paused = false;
  double SimRate = 0;
};
AISLEWING_WIRE_RECORD(PositionBody, T, Lat, Lon, AltFt, HeadingTrue, TrackTrue, GroundSpeedKt,
                      VerticalSpeedFpm, OnGround, Paused, SimRate)

}  // namespace aislewing::hub
