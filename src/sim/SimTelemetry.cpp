/*
 * Compares and prints telemetry samples, and holds the empty L-variable map that samples point to
 * until they are given another. Comparison and printing each name the members by hand, so a new
 * member has to be added to both or it is ignored without an error. Printing sends plain members
 * through one small lambda, while the two arrays and the map have their own steps because they sit
 * behind pointers that may be null.
 */
#include "sim/SimTelemetry.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::sim {

namespace {

// The sample's arrays print tighter than record lists ("[0, 0.5]"), and not at all when absent.
template <typename T>
void PrintArray(std::ostream& os, const std::shared_ptr<const std::vector<T>>& items) {
  // An absent array leaves nothing after the equals sign, whereas an empty one prints "[]".
  if (!items) return;
  os << '[';
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) os << ", ";
    // The cast turns the proxy that a vector of bool hands out into a plain bool; for doubles it
    // changes nothing.
    PrintField(os, static_cast<T>((*items)[i]));
  }
  os << ']';
}

}  // namespace

const std::shared_ptr<const LVarMap>& EmptyLVars() {
  // Built once, on the first call, even when several threads arrive together. Every call returns
  // the same pointer, which lets two samples with default maps compare equal by identity.
  static const std::shared_ptr<const LVarMap> empty = std::make_shared<const LVarMap>();
  return empty;
}

bool operator==(const SimTelemetry& a, const SimTelemetry& b) {
  // A copied sample equals its original because both hold the same pointers. One read back from
  // JSON with doors [0, 0.5] does not, since its array is a new object; two null arrays do match.
  return a.SimTimeUtc == b.SimTimeUtc && NumbersEqual(a.Lat, b.Lat) && NumbersEqual(a.Lon, b.Lon) &&
         NumbersEqual(a.AltFt, b.AltFt) && NumbersEqual(a.AglFt, b.AglFt) &&
         NumbersEqual(a.HeadingTrue, b.HeadingTrue) && NumbersEqual(a.TrackTrue, b.TrackTrue) &&
         NumbersEqual(a.GroundSpeedKt, b.GroundSpeedKt) &&
         NumbersEqual(a.TrueAirspeedKt, b.TrueAirspeedKt) &&
         NumbersEqual(a.IndicatedAirspeedKt, b.IndicatedAirspeedKt) &&
         NumbersEqual(a.VerticalSpeedFpm, b.VerticalSpeedFpm) &&
         NumbersEqual(a.PitchDeg, b.PitchDeg) && NumbersEqual(a.BankDeg, b.BankDeg) &&
         NumbersEqual(a.BodyVelocityZFps, b.BodyVelocityZFps) &&
         NumbersEqual(a.OutsideTempC, b.OutsideTempC) &&
         NumbersEqual(a.WindDirectionDeg, b.WindDirectionDeg) &&
         NumbersEqual(a.WindSpeedKt, b.WindSpeedKt) && a.OnGround == b.OnGround &&
         a.Paused == b.Paused && NumbersEqual(a.SimRate, b.SimRate) &&
         a.EngineCombustion == b.EngineCombustion && a.DoorsOpen == b.DoorsOpen &&
         a.BatteryMaster == b.BatteryMaster && NumbersEqual(a.MainBusVolts, b.MainBusVolts) &&
         a.SeatbeltsSwitch == b.SeatbeltsSwitch && a.NoSmokingSwitch == b.NoSmokingSwitch &&
         a.GearHandleDown == b.GearHandleDown &&
         NumbersEqual(a.FlapsHandleIndex, b.FlapsHandleIndex) && a.NewFlight == b.NewFlight &&
         a.LVars == b.LVars;
}

std::ostream& operator<<(std::ostream& os, const SimTelemetry& value) {
  // Each call writes its own leading comma, so the first member, SimTimeUtc, is written without
  // it.
  const auto member = [&os](const char* name, const auto& item) {
    os << ", " << name << " = ";
    PrintField(os, item);
  };
  os << "SimTelemetry { SimTimeUtc = " << value.SimTimeUtc;
  member("Lat", value.Lat);
  member("Lon", value.Lon);
  member("AltFt", value.AltFt);
  member("AglFt", value.AglFt);
  member("HeadingTrue", value.HeadingTrue);
  member("TrackTrue", value.TrackTrue);
  member("GroundSpeedKt", value.GroundSpeedKt);
  member("TrueAirspeedKt", value.TrueAirspeedKt);
  member("IndicatedAirspeedKt", value.IndicatedAirspeedKt);
  member("VerticalSpeedFpm", value.VerticalSpeedFpm);
  member("PitchDeg", value.PitchDeg);
  member("BankDeg", value.BankDeg);
  member("BodyVelocityZFps", value.BodyVelocityZFps);
  member("OutsideTempC", value.OutsideTempC);
  member("WindDirectionDeg", value.WindDirectionDeg);
  member("WindSpeedKt", value.WindSpeedKt);
  member("OnGround", value.OnGround);
  member("Paused", value.Paused);
  member("SimRate", value.SimRate);
  os << ", EngineCombustion = ";
  PrintArray(os, value.EngineCombustion);
  os << ", DoorsOpen = ";
  PrintArray(os, value.DoorsOpen);
  member("BatteryMaster", value.BatteryMaster);
  member("MainBusVolts", value.MainBusVolts);
  member("SeatbeltsSwitch", value.SeatbeltsSwitch);
  member("NoSmokingSwitch", value.NoSmokingSwitch);
  member("GearHandleDown", value.GearHandleDown);
  member("FlapsHandleIndex", value.FlapsHandleIndex);
  member("NewFlight", value.NewFlight);
  os << ", LVars = {";
  // A null map prints like an empty one, "LVars = { }"; two entries give "LVars = { A = 1, B = 2
  // }". The last line closes both the map and the sample.
  if (value.LVars) {
    const char* separator = " ";
    for (const auto& [name, amount] : *value.LVars) {
      os << separator << name << " = ";
      PrintField(os, amount);
      separator = ", ";
    }
  }
  return os << " } }";
}

}  // namespace aislewing::sim
