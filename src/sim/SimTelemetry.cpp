#include "sim/SimTelemetry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ostream>

namespace aislewing::sim {

namespace {

bool SameNumber(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

bool SameNumber(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameNumber(*a, *b);
}

void PrintNumber(std::ostream& os, double value) {
  os << fmt::format("{}", value);
}

void PrintBool(std::ostream& os, bool value) {
  os << (value ? "True" : "False");
}

template <typename T, typename PrintItem>
void PrintArray(std::ostream& os, const std::shared_ptr<const std::vector<T>>& items,
                PrintItem printItem) {
  if (!items) return;
  os << '[';
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) os << ", ";
    printItem(os, static_cast<T>((*items)[i]));
  }
  os << ']';
}

}  // namespace

const std::shared_ptr<const LVarMap>& EmptyLVars() {
  static const std::shared_ptr<const LVarMap> empty = std::make_shared<const LVarMap>();
  return empty;
}

bool operator==(const SimTelemetry& a, const SimTelemetry& b) {
  return a.SimTimeUtc == b.SimTimeUtc && SameNumber(a.Lat, b.Lat) && SameNumber(a.Lon, b.Lon) &&
         SameNumber(a.AltFt, b.AltFt) && SameNumber(a.AglFt, b.AglFt) &&
         SameNumber(a.HeadingTrue, b.HeadingTrue) && SameNumber(a.TrackTrue, b.TrackTrue) &&
         SameNumber(a.GroundSpeedKt, b.GroundSpeedKt) &&
         SameNumber(a.TrueAirspeedKt, b.TrueAirspeedKt) &&
         SameNumber(a.IndicatedAirspeedKt, b.IndicatedAirspeedKt) &&
         SameNumber(a.VerticalSpeedFpm, b.VerticalSpeedFpm) && SameNumber(a.PitchDeg, b.PitchDeg) &&
         SameNumber(a.BankDeg, b.BankDeg) && SameNumber(a.BodyVelocityZFps, b.BodyVelocityZFps) &&
         SameNumber(a.OutsideTempC, b.OutsideTempC) &&
         SameNumber(a.WindDirectionDeg, b.WindDirectionDeg) &&
         SameNumber(a.WindSpeedKt, b.WindSpeedKt) && a.OnGround == b.OnGround &&
         a.Paused == b.Paused && SameNumber(a.SimRate, b.SimRate) &&
         a.EngineCombustion == b.EngineCombustion && a.DoorsOpen == b.DoorsOpen &&
         a.BatteryMaster == b.BatteryMaster && SameNumber(a.MainBusVolts, b.MainBusVolts) &&
         a.SeatbeltsSwitch == b.SeatbeltsSwitch && a.NoSmokingSwitch == b.NoSmokingSwitch &&
         a.GearHandleDown == b.GearHandleDown &&
         SameNumber(a.FlapsHandleIndex, b.FlapsHandleIndex) && a.NewFlight == b.NewFlight &&
         a.LVars == b.LVars;
}

std::ostream& operator<<(std::ostream& os, const SimTelemetry& value) {
  const auto number = [&os](const char* name, double member) {
    os << ", " << name << " = ";
    PrintNumber(os, member);
  };
  const auto flag = [&os](const char* name, bool member) {
    os << ", " << name << " = ";
    PrintBool(os, member);
  };
  os << "SimTelemetry { SimTimeUtc = " << value.SimTimeUtc;
  number("Lat", value.Lat);
  number("Lon", value.Lon);
  number("AltFt", value.AltFt);
  number("AglFt", value.AglFt);
  number("HeadingTrue", value.HeadingTrue);
  number("TrackTrue", value.TrackTrue);
  number("GroundSpeedKt", value.GroundSpeedKt);
  number("TrueAirspeedKt", value.TrueAirspeedKt);
  number("IndicatedAirspeedKt", value.IndicatedAirspeedKt);
  number("VerticalSpeedFpm", value.VerticalSpeedFpm);
  number("PitchDeg", value.PitchDeg);
  number("BankDeg", value.BankDeg);
  number("BodyVelocityZFps", value.BodyVelocityZFps);
  number("OutsideTempC", value.OutsideTempC);
  number("WindDirectionDeg", value.WindDirectionDeg);
  number("WindSpeedKt", value.WindSpeedKt);
  flag("OnGround", value.OnGround);
  flag("Paused", value.Paused);
  number("SimRate", value.SimRate);
  os << ", EngineCombustion = ";
  PrintArray(os, value.EngineCombustion, PrintBool);
  os << ", DoorsOpen = ";
  PrintArray(os, value.DoorsOpen, PrintNumber);
  flag("BatteryMaster", value.BatteryMaster);
  number("MainBusVolts", value.MainBusVolts);
  flag("SeatbeltsSwitch", value.SeatbeltsSwitch);
  flag("NoSmokingSwitch", value.NoSmokingSwitch);
  os << ", GearHandleDown = ";
  if (value.GearHandleDown) PrintBool(os, *value.GearHandleDown);
  os << ", FlapsHandleIndex = ";
  if (value.FlapsHandleIndex) PrintNumber(os, *value.FlapsHandleIndex);
  flag("NewFlight", value.NewFlight);
  os << ", LVars = {";
  if (value.LVars) {
    const char* separator = " ";
    for (const auto& [name, amount] : *value.LVars) {
      os << separator << name << " = ";
      PrintNumber(os, amount);
      separator = ", ";
    }
  }
  return os << " } }";
}

}  // namespace aislewing::sim
