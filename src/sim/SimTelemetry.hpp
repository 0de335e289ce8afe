#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/OrderedMap.hpp"

namespace aislewing {
class JsonWriter;
class JsonValue;
}  // namespace aislewing

namespace aislewing::sim {

/// Named local simulator variables ("L:" names) in the order they were added.
using LVarMap = OrderedMap<std::string, double>;

/// The one shared empty L-variable map that samples carry by default.
const std::shared_ptr<const LVarMap>& EmptyLVars();

/// One sample of the simulated aircraft. Immutable once built and shared freely between threads;
/// the arrays and the L-variable map are the sample's own and never change after it is built.
///
/// Equality compares every member, doubles as numbers with NaN equal to NaN, and the two arrays
/// and the map by identity (the same object), not by content.
struct SimTelemetry {
  /// The simulator's UTC date and time (offset zero).
  DateTimeOffset SimTimeUtc;
  double Lat = 0;
  double Lon = 0;
  /// Above mean sea level.
  double AltFt = 0;
  /// Above ground.
  double AglFt = 0;
  /// Direction of the nose.
  double HeadingTrue = 0;
  /// Direction of motion over the ground.
  double TrackTrue = 0;
  double GroundSpeedKt = 0;
  double TrueAirspeedKt = 0;
  double IndicatedAirspeedKt = 0;
  double VerticalSpeedFpm = 0;
  double PitchDeg = 0;
  double BankDeg = 0;
  /// Along the aircraft's longitudinal axis; negative when moving backwards.
  double BodyVelocityZFps = 0;
  double OutsideTempC = 0;
  /// Direction the wind blows from.
  double WindDirectionDeg = 0;
  double WindSpeedKt = 0;
  bool OnGround = false;
  bool Paused = false;
  /// Simulation rate multiplier (1 = real time).
  double SimRate = 0;
  /// One entry per engine: the engine is running. Null when the source has no array.
  std::shared_ptr<const std::vector<bool>> EngineCombustion;
  /// One entry per door: 0 closed to 1 fully open. Null when the source has no array.
  std::shared_ptr<const std::vector<double>> DoorsOpen;
  bool BatteryMaster = false;
  double MainBusVolts = 0;
  bool SeatbeltsSwitch = false;
  bool NoSmokingSwitch = false;
  std::optional<bool> GearHandleDown;
  std::optional<double> FlapsHandleIndex;
  /// First sample of a new flight.
  bool NewFlight = false;
  /// Never null.
  std::shared_ptr<const LVarMap> LVars = EmptyLVars();

  friend bool operator==(const SimTelemetry& a, const SimTelemetry& b);
  friend std::ostream& operator<<(std::ostream& os, const SimTelemetry& value);
};

/// The JSON form of a sample, the same in trace files and on the wire: the members in order,
/// camelCase names, "newFlight" only when true, "lVars" as an object in the map's order.
/// Throws JsonWriteError for a number that is not finite.
void WriteJson(JsonWriter& writer, const SimTelemetry& sample);
/// Reads a sample: names ignoring case, numbers also from strings, unknown members skipped,
/// missing members (and a null sample) giving the defaults; a null "lVars" gives the empty map.
/// Throws JsonError.
void ReadJson(const JsonValue& json, SimTelemetry& sample);

}  // namespace aislewing::sim
