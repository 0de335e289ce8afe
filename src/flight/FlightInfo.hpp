#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"

namespace aislewing::flight {

/// What seat screens show about the flight beyond the raw position, derived from one telemetry
/// sample by FlightInfoCalculator. Distances in nautical miles along the planned route. Equality
/// counts two not-a-number values as equal.
struct FlightInfo {
  /// Remaining route distance; 0 from Landed on; none without a plan.
  std::optional<double> DistanceToDestinationNm;
  /// Distance flown along the route; 0 before take-off, the whole route from Landed on; none
  /// without a plan.
  std::optional<double> DistanceFromOriginNm;
  /// 0 from Landed on.
  std::optional<double> TimeToDestinationSeconds;
  /// Estimated landing time.
  std::optional<DateTimeOffset> EstimatedArrivalUtc;
  /// From take-off to touchdown, or to now before touchdown.
  std::optional<double> ElapsedSinceTakeoffSeconds;
  std::optional<double> ElapsedSinceOffBlockSeconds;
  std::optional<DateTimeOffset> ActualOffBlockUtc;
  std::optional<DateTimeOffset> ActualTakeoffUtc;
  /// Offsets from UTC now (the arrival offset: at the estimated arrival).
  std::optional<std::int32_t> OriginUtcOffsetMinutes;
  std::optional<std::int32_t> DestinationUtcOffsetMinutes;
  std::optional<std::int32_t> ArrivalUtcOffsetMinutes;
  std::optional<std::int32_t> PositionUtcOffsetMinutes;
  /// IANA zone names.
  std::optional<std::string> OriginTimeZone;
  std::optional<std::string> DestinationTimeZone;
  std::optional<std::string> PositionTimeZone;
  /// Wind along the track, positive for a tailwind; none on the ground.
  std::optional<double> WindComponentKt;
  /// Bearing to the Qibla point relative to the aircraft heading, in [0, 360).
  double QiblaRelativeBearingDeg = 0;
  double QiblaDistanceKm = 0;
  /// "delayed", "early" or "onTime"; none when no schedule applies.
  std::optional<std::string> ScheduleStatus;
  /// Positive when late, rounded to one decimal.
  std::optional<double> ScheduleDeltaMinutes;
  /// More than 30 nm across the current route leg.
  bool OffRoute = false;

  friend bool operator==(const FlightInfo& a, const FlightInfo& b);
  friend std::ostream& operator<<(std::ostream& os, const FlightInfo& value);
};

}  // namespace aislewing::flight
