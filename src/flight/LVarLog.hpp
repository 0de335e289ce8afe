#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/Log.hpp"
#include "flight/AircraftProfile.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// Writes the aircraft's L-variables to the log: once a baseline of all of them per aircraft and
/// profile, then every change with the old and new value and a short description of the aircraft,
/// muting a variable that changes more than 30 times within a minute. Times are monotonic seconds.
///
/// Threading: not thread-safe; the flight service uses it under its own lock.
class LVarLog {
 public:
  static constexpr double BaselineDelaySeconds = 2;
  static constexpr double WindowSeconds = 60;
  static constexpr int MaxChangesPerWindow = 30;

  explicit LVarLog(Logger logger) : logger_(std::move(logger)) {}

  void Observe(const sim::SimTelemetry& sample, const std::optional<std::string>& title,
               const AircraftProfile* profile, double nowSeconds);
  /// Forgets the aircraft, the values and the change counts; the baseline is written again.
  void Reset();

  /// "no profile", "profile " + id when confirmed, else "candidate profile " + id + ", " + its
  /// confidence (or "no confidence").
  static std::string ProfileText(const AircraftProfile* profile);
  /// At most three decimals, no trailing zeros ("0.###").
  static std::string FormatValue(double value);
  /// The aircraft state a line is written in: ground, gear, flaps, altitude, engines, battery,
  /// bus voltage and the standard sign switches.
  static std::string Context(const sim::SimTelemetry& sample);

 private:
  /// Counts a change of `name`; false when the variable is muted for the rest of its minute.
  bool ShouldLog(const std::string& name, double nowSeconds);

  const Logger logger_;
  std::unordered_map<std::string, double> values_;
  /// Per variable: start of its current one-minute window and the changes counted in it.
  std::unordered_map<std::string, std::pair<double, int>> history_;
  double startSeconds_ = 0;
  bool baselineLogged_ = false;
  std::optional<std::string> lastTitle_;
  std::optional<std::string> lastProfileId_;
};

}  // namespace aislewing::flight
