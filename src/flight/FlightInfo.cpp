/*
 * Compares and prints FlightInfo records member by member. Both functions list the members by
 * hand, so a new member has to be added to each of them, or it is ignored by comparisons and
 * absent from the text.
 */
#include "flight/FlightInfo.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

// Written out instead of defaulted because a not-a-number value differs from itself under the
// built-in comparison, which would make a record holding one unequal to its own copy.
// Floating-point members therefore go through NumbersEqual, while times, offsets, names and the
// flag use plain equality.
bool operator==(const FlightInfo& a, const FlightInfo& b) {
  return NumbersEqual(a.DistanceToDestinationNm, b.DistanceToDestinationNm) &&
         NumbersEqual(a.DistanceFromOriginNm, b.DistanceFromOriginNm) &&
         NumbersEqual(a.TimeToDestinationSeconds, b.TimeToDestinationSeconds) &&
         a.EstimatedArrivalUtc == b.EstimatedArrivalUtc &&
         NumbersEqual(a.ElapsedSinceTakeoffSeconds, b.ElapsedSinceTakeoffSeconds) &&
         NumbersEqual(a.ElapsedSinceOffBlockSeconds, b.ElapsedSinceOffBlockSeconds) &&
         a.ActualOffBlockUtc == b.ActualOffBlockUtc && a.ActualTakeoffUtc == b.ActualTakeoffUtc &&
         a.OriginUtcOffsetMinutes == b.OriginUtcOffsetMinutes &&
         a.DestinationUtcOffsetMinutes == b.DestinationUtcOffsetMinutes &&
         a.ArrivalUtcOffsetMinutes == b.ArrivalUtcOffsetMinutes &&
         a.PositionUtcOffsetMinutes == b.PositionUtcOffsetMinutes &&
         a.OriginTimeZone == b.OriginTimeZone && a.DestinationTimeZone == b.DestinationTimeZone &&
         a.PositionTimeZone == b.PositionTimeZone &&
         NumbersEqual(a.WindComponentKt, b.WindComponentKt) &&
         NumbersEqual(a.QiblaRelativeBearingDeg, b.QiblaRelativeBearingDeg) &&
         NumbersEqual(a.QiblaDistanceKm, b.QiblaDistanceKm) &&
         a.ScheduleStatus == b.ScheduleStatus &&
         NumbersEqual(a.ScheduleDeltaMinutes, b.ScheduleDeltaMinutes) && a.OffRoute == b.OffRoute;
}

std::ostream& operator<<(std::ostream& os, const FlightInfo& value) {
  bool first = true;
  // The first call writes the opening "FlightInfo { " and later calls write ", " instead, so the
  // order of the calls below is the order in the text. The item is a generic parameter because the
  // members have several different types.
  const auto member = [&os, &first](const char* name, const auto& item) {
    os << (first ? "FlightInfo { " : ", ") << name << " = ";
    first = false;
    PrintField(os, item);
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
  // A plain bool is written out here without the helper. The fixed leading comma relies on at
  // least one member having been printed before.
  os << ", OffRoute = " << (value.OffRoute ? "True" : "False");
  return os << " }";
}

}  // namespace aislewing::flight
