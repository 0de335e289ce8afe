#pragma once

// The wire form of the flight information: the state body writes the flight state's own
// FlightInfo record unchanged, so its field list lives with the wire contract.

#include "common/JsonBind.hpp"
#include "flight/FlightInfo.hpp"

namespace aislewing::flight {

AISLEWING_JSON_FIELDS(FlightInfo, DistanceToDestinationNm, DistanceFromOriginNm,
                      TimeToDestinationSeconds, EstimatedArrivalUtc, ElapsedSinceTakeoffSeconds,
                      ElapsedSinceOffBlockSeconds, ActualOffBlockUtc, ActualTakeoffUtc,
                      OriginUtcOffsetMinutes, DestinationUtcOffsetMinutes, ArrivalUtcOffsetMinutes,
                      PositionUtcOffsetMinutes, OriginTimeZone, DestinationTimeZone,
                      PositionTimeZone, WindComponentKt, QiblaRelativeBearingDeg, QiblaDistanceKm,
                      ScheduleStatus, ScheduleDeltaMinutes, OffRoute)

}  // namespace aislewing::flight
