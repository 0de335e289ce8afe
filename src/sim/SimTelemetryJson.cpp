#include "common/JsonBind.hpp"
#include "sim/SimTelemetry.hpp"
#include "sim/detail/SimTelemetryRecord.hpp"

namespace aislewing::sim {

namespace detail {

namespace {

template <typename T>
std::optional<std::vector<T>> ListOf(const std::shared_ptr<const std::vector<T>>& items) {
  if (!items) return std::nullopt;
  return *items;
}

template <typename T>
std::shared_ptr<const std::vector<T>> SharedList(std::optional<std::vector<T>>&& items) {
  if (!items) return nullptr;
  return std::make_shared<const std::vector<T>>(std::move(*items));
}

}  // namespace

SimTelemetryRecord ToRecord(const SimTelemetry& s) {
  SimTelemetryRecord r;
  r.SimTimeUtc = s.SimTimeUtc;
  r.Lat = s.Lat;
  r.Lon = s.Lon;
  r.AltFt = s.AltFt;
  r.AglFt = s.AglFt;
  r.HeadingTrue = s.HeadingTrue;
  r.TrackTrue = s.TrackTrue;
  r.GroundSpeedKt = s.GroundSpeedKt;
  r.TrueAirspeedKt = s.TrueAirspeedKt;
  r.IndicatedAirspeedKt = s.IndicatedAirspeedKt;
  r.VerticalSpeedFpm = s.VerticalSpeedFpm;
  r.PitchDeg = s.PitchDeg;
  r.BankDeg = s.BankDeg;
  r.BodyVelocityZFps = s.BodyVelocityZFps;
  r.OutsideTempC = s.OutsideTempC;
  r.WindDirectionDeg = s.WindDirectionDeg;
  r.WindSpeedKt = s.WindSpeedKt;
  r.OnGround = s.OnGround;
  r.Paused = s.Paused;
  r.SimRate = s.SimRate;
  r.EngineCombustion = ListOf(s.EngineCombustion);
  r.DoorsOpen = ListOf(s.DoorsOpen);
  r.BatteryMaster = s.BatteryMaster;
  r.MainBusVolts = s.MainBusVolts;
  r.SeatbeltsSwitch = s.SeatbeltsSwitch;
  r.NoSmokingSwitch = s.NoSmokingSwitch;
  r.GearHandleDown = s.GearHandleDown;
  r.FlapsHandleIndex = s.FlapsHandleIndex;
  r.NewFlight = s.NewFlight;
  if (s.LVars) r.LVars = *s.LVars;
  return r;
}

SimTelemetry FromRecord(SimTelemetryRecord&& r) {
  SimTelemetry s;
  s.SimTimeUtc = r.SimTimeUtc;
  s.Lat = r.Lat;
  s.Lon = r.Lon;
  s.AltFt = r.AltFt;
  s.AglFt = r.AglFt;
  s.HeadingTrue = r.HeadingTrue;
  s.TrackTrue = r.TrackTrue;
  s.GroundSpeedKt = r.GroundSpeedKt;
  s.TrueAirspeedKt = r.TrueAirspeedKt;
  s.IndicatedAirspeedKt = r.IndicatedAirspeedKt;
  s.VerticalSpeedFpm = r.VerticalSpeedFpm;
  s.PitchDeg = r.PitchDeg;
  s.BankDeg = r.BankDeg;
  s.BodyVelocityZFps = r.BodyVelocityZFps;
  s.OutsideTempC = r.OutsideTempC;
  s.WindDirectionDeg = r.WindDirectionDeg;
  s.WindSpeedKt = r.WindSpeedKt;
  s.OnGround = r.OnGround;
  s.Paused = r.Paused;
  s.SimRate = r.SimRate;
  s.EngineCombustion = SharedList(std::move(r.EngineCombustion));
  s.DoorsOpen = SharedList(std::move(r.DoorsOpen));
  s.BatteryMaster = r.BatteryMaster;
  s.MainBusVolts = r.MainBusVolts;
  s.SeatbeltsSwitch = r.SeatbeltsSwitch;
  s.NoSmokingSwitch = r.NoSmokingSwitch;
  s.GearHandleDown = r.GearHandleDown;
  s.FlapsHandleIndex = r.FlapsHandleIndex;
  s.NewFlight = r.NewFlight;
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
  sample = detail::FromRecord(std::move(record));
}

}  // namespace aislewing::sim
