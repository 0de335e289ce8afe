/*
 * Turns the simulator source, the trace recorder and the aircraft profile into optional wire
 * records, each empty when its owner is absent or of another kind. The source is one pointer that
 * the playback, mock and replay parts each test by its run-time type, so one source can fill
 * several of them. The profile part makes two passes over the same rules: one gathers the
 * variables by name, the other evaluates the rules against the sample. Nothing is kept between
 * calls.
 */
#include "hub/AdminParts.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/TimeSpan.hpp"
#include "sim/IPlaybackControl.hpp"
#include "sim/MockSimSource.hpp"
#include "sim/MockStep.hpp"
#include "sim/TraceReplaySource.hpp"

namespace aislewing::hub {

namespace {

// The step names are listed by counting from 0 up to this value, so a step numbered after it would
// be missing from the list.
constexpr sim::MockStep LastStep = sim::MockStep::Parked;

std::vector<std::string> AllStepNames() {
  std::vector<std::string> names;
  for (int step = 0; step <= static_cast<int>(LastStep); ++step) {
    names.emplace_back(sim::ToString(static_cast<sim::MockStep>(step)));
  }
  return names;
}

/// Collects the profile's variables in their order, each name once (the first role wins).
class VariableList {
 public:
  void Add(ProfileVariableBody variable) {
    // A repeated name loses its whole entry: a variable used by the seatbelt rule and also watched
    // stays "seatbelt", and its watch note is dropped.
    for (const auto& known : items_) {
      if (known.Name == variable.Name) return;
    }
    items_.push_back(std::move(variable));
  }
  void AddRule(const std::optional<flight::VariableRule>& rule, const char* role) {
    // Rules on other kinds of variable are left out here, yet still get an entry among the
    // readings.
    if (rule && rule->IsLVar()) Add({rule->Variable, role, std::nullopt, rule->ValueMap});
  }
  // Empties the collector, so it has to come after the last Add.
  std::vector<ProfileVariableBody> Take() { return std::move(items_); }

 private:
  std::vector<ProfileVariableBody> items_;
};

}  // namespace

std::optional<PlaybackInfo> AdminParts::Playback(const sim::ISimSource* source) {
  // The cast of a null source gives null too, so one test covers both no source and a source
  // without these controls.
  const auto* control = dynamic_cast<const sim::IPlaybackControl*>(source);
  if (control == nullptr) return std::nullopt;
  const auto rates = control->Rates();
  return PlaybackInfo{control->Paused(), control->Rate(),
                      std::vector<double>(rates.begin(), rates.end())};
}

std::optional<MockInfo> AdminParts::Mock(const sim::ISimSource* source) {
  const auto* mock = dynamic_cast<const sim::MockSimSource*>(source);
  if (mock == nullptr) return std::nullopt;
  return MockInfo{mock->Scenario()->Aircraft.Title + ", " + mock->Name(),
                  std::string(sim::ToString(mock->Step())), AllStepNames(), mock->Pa()};
}

std::optional<ReplayInfo> AdminParts::Replay(const sim::ISimSource* source) {
  const auto* replay = dynamic_cast<const sim::TraceReplaySource*>(source);
  if (replay == nullptr) return std::nullopt;
  // The position comes in milliseconds and is converted first, so that both figures end up in
  // seconds.
  return ReplayInfo{replay->File(), TotalSeconds(TimeSpanFromMilliseconds(replay->Position())),
                    TotalSeconds(replay->Duration())};
}

std::optional<RecorderInfo> AdminParts::Recorder(const sim::TraceRecorder* recorder) {
  if (recorder == nullptr) return std::nullopt;
  return RecorderInfo{recorder->Path().filename().string(), recorder->Frames(),
                      TotalSeconds(recorder->Elapsed())};
}

std::optional<ProfileInfoBody> AdminParts::Profile(
    const std::optional<flight::AircraftProfile>& profile, const sim::SimTelemetry* sample) {
  if (!profile) return std::nullopt;

  VariableList variables;
  variables.AddRule(profile->Seatbelt, "seatbelt");
  variables.AddRule(profile->NoSmoking, "noSmoking");
  variables.AddRule(profile->Power, "power");
  variables.AddRule(profile->IfeSwitch, "ifeSwitch");
  for (const auto& door : profile->MainDoors) {
    if (door.IsLVar()) variables.Add({door.Variable, "door", std::nullopt, door.ValueMap});
  }
  const auto label = profile->Label();
  if (label.Variable) variables.Add({*label.Variable, "label", std::nullopt, label.Values});
  for (const auto& watch : profile->Watch) {
    variables.Add({watch.Variable, "watch", watch.Note, std::nullopt});
  }

  std::vector<ProfileReadingBody> readings;
  const auto read = [&](const std::optional<flight::VariableRule>& rule, const char* role) {
    if (!rule) return;
    ProfileReadingBody reading{role, rule->Variable, std::nullopt, std::nullopt};
    if (sample != nullptr) {
      const auto value = rule->Read(*sample);
      // Without a sample, a value or a finite number, Value and On both stay empty, but the
      // reading is still listed with its role and variable.
      if (value && std::isfinite(*value)) {
        reading.Value = value;
        reading.On = rule->IsOn(*sample);
      }
    }
    readings.push_back(std::move(reading));
  };
  read(profile->Seatbelt, "seatbelt");
  read(profile->NoSmoking, "noSmoking");
  read(profile->Power, "power");
  read(profile->IfeSwitch, "ifeSwitch");

  // Without a sample, or with one that has no variable table, the label is worked out against an
  // empty table.
  const auto& lvars = sample != nullptr && sample->LVars ? *sample->LVars : *sim::EmptyLVars();
  return ProfileInfoBody{profile->Id,         profile->Name.value_or(profile->Id),
                         profile->Confidence, profile->Confirmed(),
                         label.Label(lvars),  variables.Take(),
                         std::move(readings)};
}

}  // namespace aislewing::hub
