#include "flight/FlightInfo.hpp"

#include <ostream>

#include "flight/FlightPlan.hpp"

namespace aislewing::flight {

bool operator==(const FlightInfo& a, const FlightInfo& b) {
  using detail::SameNumber;
  return SameNumber(a.DistanceToDestinationNm, b.DistanceToDestinationNm) &&
         SameNumber(a.DistanceFromOriginNm, b.DistanceFromOriginNm) &&
         SameNumber(a.TimeToDestinationSeconds, b.TimeToDestinationSeconds) &&
         a.EstimatedArrivalUtc == b.EstimatedArrivalUtc &&
         SameNumber(a.ElapsedSinceTakeoffSeconds, b.ElapsedSinceTakeoffSeconds) &&
         SameNumber(a.ElapsedSinceOffBlockSeconds, b.ElapsedSinceOffBlockSeconds) &&
         a.ActualOffBlockUtc == b.ActualOffBlockUtc && a.ActualTakeoffUtc == b.ActualTakeoffUtc &&
         a.OriginUtcOffsetMinutes == b.OriginUtcOffsetMinutes &&
         a.DestinationUtcOffsetMinutes == b.DestinationUtcOffsetMinutes &&
         a.ArrivalUtcOffsetMinutes == b.ArrivalUtcOffsetMinutes &&
         a.PositionUtcOffsetMinutes == b.PositionUtcOffsetMinutes &&
         a.OriginTimeZone == b.OriginTimeZone && a.DestinationTimeZone == b.DestinationTimeZone &&
         a.PositionTimeZone == b.PositionTimeZone &&
         SameNumber(a.WindComponentKt, b.WindComponentKt) &&
         SameNumber(a.QiblaRelativeBearingDeg, b.QiblaRelativeBearingDeg) &&
         SameNumber(a.QiblaDistanceKm, b.QiblaDistanceKm) && a.ScheduleStatus == b.ScheduleStatus &&
         SameNumber(a.ScheduleDeltaMinutes, b.ScheduleDeltaMinutes) && a.OffRoute == b.OffRoute;
}

std::ostream& operator<<(std::ostream& os, const FlightInfo& value) {
  bool first = true;
  const auto member = [&os, &first](const char* name, const auto& item) {
    os << (first ? "FlightInfo { " : ", ") << name << " = ";
    first = false;
    detail::PrintMember(os, item);
  };
  member("DistanceToDestinationNm", value.DistanceToDestinationNm);
  member("DistanceFromOriginNm", value.DistanceFromOriginNm);
  member("TimeToDestinationSeconds", value.TimeToDestinationSeconds);
  member("EstimatedArrivalUtc", value.EstimatedArrivalUtc);
  member("ElapsedSinceTakeoffSeconds", value.ElapsedSinceTakeoffSeconds);
  member("ElapsedSinceOffBlockSeconds", value.ElapsedSinceOffBlockSeconds);
  member("ActualOffBlockUtc", value.ActualOffBlockUtc);
  member("ActualTakeoffUtc", value.ActualTakeoffUtc);
  member("OriginUtcOffsetMinutes", value.OriginUtcOffsetMinutes);
  member("DestinationUtcOffsetMinutes", value.DestinationUtcOffsetMinutes);
  member("ArrivalUtcOffsetMinutes", value.ArrivalUtcOffsetMinutes);
  member("PositionUtcOffsetMinutes", value.PositionUtcOffsetMinutes);
  member("OriginTimeZone", value.OriginTimeZone);
  member("DestinationTimeZone", value.DestinationTimeZone);
  member("PositionTimeZone", value.PositionTimeZone);
  member("WindComponentKt", value.WindComponentKt);
  member("QiblaRelativeBearingDeg", value.QiblaRelativeBearingDeg);
  member("QiblaDistanceKm", value.QiblaDistanceKm);
  member("ScheduleStatus", value.ScheduleStatus);
  member("ScheduleDeltaMinutes", value.ScheduleDeltaMinutes);
  os << ", OffRoute = " << (value.OffRoute ? "True" : "False");
  return os << " }";
}

}  // namespace aislewing::flight
