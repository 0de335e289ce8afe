/*
 * Observe works in two stages for each pairing of aircraft title and profile. It first collects
 * values silently until the baseline line is written, then compares each sample with values_ and
 * logs the differences, with ShouldLog limiting the lines per variable. A new title or profile id,
 * like Reset, discards the values and change counts and returns to the first stage.
 */
#include "flight/LVarLog.hpp"

#include "common/NumberFormat.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::flight {

namespace {

const char* OnOff(bool value) {
  return value ? "on" : "off";
}

}  // namespace

void LVarLog::Observe(const sim::SimTelemetry& sample, const std::optional<std::string>& title,
                      const AircraftProfile* profile, double nowSeconds) {
  const std::optional<std::string> profileId =
      profile != nullptr ? std::optional<std::string>(profile->Id) : std::nullopt;
  if (title != lastTitle_ || profileId != lastProfileId_) {
    lastTitle_ = title;
    lastProfileId_ = profileId;
    values_.clear();
    history_.clear();
    startSeconds_ = nowSeconds;
    baselineLogged_ = false;
  }

  const auto& lvars = *sample.LVars;
  if (baselineLogged_) {
    for (const auto& [name, value] : lvars) {
      const auto known = values_.find(name);
      if (known != values_.end() && NumbersEqual(known->second, value)) continue;
      const std::string old = known != values_.end() ? FormatValue(known->second) : "?";
      // Stored before the mute check, so a muted variable stays current: the first line after the
      // mute shows the value just before that change, not the last one logged. A name missing from
      // a sample keeps its old value here for when it returns.
      values_[name] = value;
      if (ShouldLog(name, nowSeconds)) {
        logger_.Info("L:var {Name} {Old} → {New} | {Context}", name, old, FormatValue(value),
                     Context(sample));
      }
    }
    return;
  }

  for (const auto& [name, value] : lvars) values_[name] = value;
  // The baseline needs both 2 seconds since the aircraft or profile changed and a sample that has
  // variables. Until then newer values replace older ones without a line.
  if (nowSeconds - startSeconds_ < BaselineDelaySeconds || lvars.empty()) return;
  baselineLogged_ = true;
  std::string listed;
  for (const auto& [name, value] : lvars) {
    if (!listed.empty()) listed += ", ";
    listed += name + "=" + FormatValue(value);
  }
  logger_.Info("L:vars for {Title} ({Profile}): {Values} | {Context}",
               title.value_or("unknown aircraft"), ProfileText(profile), listed, Context(sample));
}

void LVarLog::Reset() {
  lastTitle_.reset();
  lastProfileId_.reset();
  values_.clear();
  history_.clear();
  baselineLogged_ = false;
}

std::string LVarLog::ProfileText(const AircraftProfile* profile) {
  if (profile == nullptr) return "no profile";
  if (profile->Confirmed()) return "profile " + profile->Id;
  return "candidate profile " + profile->Id + ", " + profile->Confidence.value_or("no confidence");
}

std::string LVarLog::FormatValue(double value) {
  return FormatNumber(value, "0.###");
}

std::string LVarLog::Context(const sim::SimTelemetry& sample) {
  std::string text = sample.OnGround ? "on ground" : "airborne";
  text += ", gear ";
  text += sample.GearHandleDown ? (*sample.GearHandleDown ? "down" : "up") : "?";
  text += ", flaps ";
  text += sample.FlapsHandleIndex ? FormatValue(*sample.FlapsHandleIndex) : "?";
  text += ", ";
  text += FormatNumber(sample.AltFt, "F0");
  text += " ft, engines ";
  std::size_t running = 0;
  std::size_t engines = 0;
  // Without combustion data the text reads "0/0"; gear and flaps show "?" when they are absent.
  if (sample.EngineCombustion) {
    engines = sample.EngineCombustion->size();
    for (bool on : *sample.EngineCombustion) running += on ? 1 : 0;
  }
  text += std::to_string(running);
  text += '/';
  text += std::to_string(engines);
  text += ", battery ";
  text += OnOff(sample.BatteryMaster);
  text += ' ';
  text += FormatNumber(sample.MainBusVolts, "F0");
  text += " V, standard belts ";
  text += OnOff(sample.SeatbeltsSwitch);
  text += " no smoking ";
  text += OnOff(sample.NoSmokingSwitch);
  return text;
}

// The window starts at a variable's first change and does not slide: one opened at 100 s covers
// changes before 160 s, and the next change after that opens a new one with a count of 1.
bool LVarLog::ShouldLog(const std::string& name, double nowSeconds) {
  double start = nowSeconds;
  int count = 0;
  if (const auto found = history_.find(name);
      found != history_.end() && nowSeconds - found->second.first < WindowSeconds) {
    start = found->second.first;
    count = found->second.second;
  }
  // Muted changes are counted too, which keeps the notice below to one per window: changes 1 to 30
  // are logged, the 31st writes the notice and later ones are silent.
  history_[name] = {start, count + 1};
  if (count < MaxChangesPerWindow) return true;
  if (count == MaxChangesPerWindow) {
    logger_.Info(
        "L:var {Name} changed {Count} times within a minute: muted until the minute is over", name,
        MaxChangesPerWindow);
  }
  return false;
}

}  // namespace aislewing::flight
