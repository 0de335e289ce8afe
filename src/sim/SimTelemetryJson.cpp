/*
 * Converts samples to and from a record that the JSON binding can handle. Writing copies the
 * sample into a record and serialises that; reading fills a fresh record and then builds a sample
 * from it. Trace recording and reading call the two conversions directly to nest a sample in a
 * frame.
 */
#include "common/JsonBind.hpp"
#include "sim/SimTelemetry.hpp"
#include "sim/detail/SimTelemetryRecord.hpp"

namespace aislewing::sim {

namespace detail {

namespace {

// Copies the whole array, keeping null (no value) distinct from empty (an empty list).
template <typename T>
std::optional<std::vector<T>> ListOf(const std::shared_ptr<const std::vector<T>>& items) {
  if (!items) return std::nullopt;
  return *items;
}

// Takes over the list's storage instead of copying it; no value becomes null.
template <typename T>
std::shared_ptr<const std::vector<T>> SharedList(std::optional<std::vector<T>>&& items) {
  if (!items) return nullptr;
  return std::make_shared<const std::vector<T>>(std::move(*items));
}

}  // namespace

// The members the sample and its JSON form share by name and type; the arrays and the map differ
// in how they are held and are copied by the callers.
template <typename From, typename To>
void CopyPlainMembers(const From& from, To& to) {
  // Both directions use this list, so a member missing here would keep its default in written and
  // read samples alike.
  to.SimTimeUtc = from.SimTimeUtc;
  to.Lat = from.Lat;
  to.Lon = from.Lon;
  to.AltFt = from.AltFt;
  to.AglFt = from.AglFt;
  to.HeadingTrue = from.HeadingTrue;
  to.TrackTrue = from.TrackTrue;
  to.GroundSpeedKt = from.GroundSpeedKt;
  to.TrueAirspeedKt = from.TrueAirspeedKt;
  to.IndicatedAirspeedKt = from.IndicatedAirspeedKt;
  to.VerticalSpeedFpm = from.VerticalSpeedFpm;
  to.PitchDeg = from.PitchDeg;
  to.BankDeg = from.BankDeg;
  to.BodyVelocityZFps = from.BodyVelocityZFps;
  to.OutsideTempC = from.OutsideTempC;
  to.WindDirectionDeg = from.WindDirectionDeg;
  to.WindSpeedKt = from.WindSpeedKt;
  to.OnGround = from.OnGround;
  to.Paused = from.Paused;
  to.SimRate = from.SimRate;
  to.BatteryMaster = from.BatteryMaster;
  to.MainBusVolts = from.MainBusVolts;
  to.SeatbeltsSwitch = from.SeatbeltsSwitch;
  to.NoSmokingSwitch = from.NoSmokingSwitch;
  to.GearHandleDown = from.GearHandleDown;
  to.FlapsHandleIndex = from.FlapsHandleIndex;
  to.NewFlight = from.NewFlight;
}

SimTelemetryRecord ToRecord(const SimTelemetry& s) {
  SimTelemetryRecord r;
  CopyPlainMembers(s, r);
  r.EngineCombustion = ListOf(s.EngineCombustion);
  r.DoorsOpen = ListOf(s.DoorsOpen);
  if (s.LVars) r.LVars = *s.LVars;
  return r;
}

SimTelemetry FromRecord(SimTelemetryRecord&& r) {
  SimTelemetry s;
  CopyPlainMembers(r, s);
  s.EngineCombustion = SharedList(std::move(r.EngineCombustion));
  s.DoorsOpen = SharedList(std::move(r.DoorsOpen));
  // A missing or empty map keeps the shared empty one, so such samples still match in LVars.
  if (r.LVars && !r.LVars->empty()) {
    s.LVars = std::make_shared<const LVarMap>(std::move(*r.LVars));
  }
  return s;
}

}  // namespace detail

void WriteJson(JsonWriter& writer, const SimTelemetry& sample) {
  WriteJsonValue(writer, detail::ToRecord(sample));
}

void ReadJson(const JsonValue& json, SimTelemetry& sample) {
  detail::SimTelemetryRecord record;
  ReadJsonValue(json, record);
  // Assigned last, so a read that throws leaves the caller's sample unchanged.
  sample = detail::FromRecord(std::move(record));
}

}  // namespace aislewing::sim
