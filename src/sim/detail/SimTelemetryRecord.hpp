#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/JsonBind.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::sim::detail {

/// The JSON form of SimTelemetry as a plain record. The sample itself shares its arrays and map
/// behind pointers, which the generic binding does not know; this record carries them by value,
/// so that the one field list below serves writing and the streaming reader.
struct SimTelemetryRecord {
  DateTimeOffset SimTimeUtc;
  double Lat = 0;
  double Lon = 0;
  double AltFt = 0;
  double AglFt = 0;
  double HeadingTrue = 0;
  double TrackTrue = 0;
  double GroundSpeedKt = 0;
  double TrueAirspeedKt = 0;
  double IndicatedAirspeedKt = 0;
  double VerticalSpeedFpm = 0;
  double PitchDeg = 0;
  double BankDeg = 0;
  double BodyVelocityZFps = 0;
  double OutsideTempC = 0;
  double WindDirectionDeg = 0;
  double WindSpeedKt = 0;
  bool OnGround = false;
  bool Paused = false;
  double SimRate = 0;
  std::optional<std::vector<bool>> EngineCombustion;
  std::optional<std::vector<double>> DoorsOpen;
  bool BatteryMaster = false;
  double MainBusVolts = 0;
  bool SeatbeltsSwitch = false;
  bool NoSmokingSwitch = false;
  std::optional<bool> GearHandleDown;
  std::optional<double> FlapsHandleIndex;
  bool NewFlight = false;
  std::optional<LVarMap> LVars;
};
AISLEWING_JSON_FIELDS(SimTelemetryRecord, SimTimeUtc, Lat, Lon, AltFt, AglFt, HeadingTrue,
                      TrackTrue, GroundSpeedKt, TrueAirspeedKt, IndicatedAirspeedKt,
                      VerticalSpeedFpm, PitchDeg, BankDeg, BodyVelocityZFps, OutsideTempC,
                      WindDirectionDeg, WindSpeedKt, OnGround, Paused, SimRate, EngineCombustion,
                      DoorsOpen, BatteryMaster, MainBusVolts, SeatbeltsSwitch, NoSmokingSwitch,
                      GearHandleDown, FlapsHandleIndex, (NewFlight, JsonWhenTrue), LVars)

/// One trace frame line.
struct TraceFrameRecord {
  std::int64_t Rt = 0;
  SimTelemetryRecord F;
};
AISLEWING_JSON_FIELDS(TraceFrameRecord, Rt, F)

SimTelemetryRecord ToRecord(const SimTelemetry& sample);
/// A null map becomes the shared empty one, so a sample's map is never missing.
SimTelemetry FromRecord(SimTelemetryRecord&& record);

}  // namespace aislewing::sim::detail
