#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/DateTimeOffset.hpp"
#include "common/Event.hpp"
#include "common/OrderedMap.hpp"
#include "flight/FlightEvent.hpp"
#include "flight/FlightPhase.hpp"
#include "flight/PhaseInputs.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// Turns the samples of one simulator session into the flight's phase and its flight events.
/// Every rule is a named condition that must hold for some seconds of simulator time (differences
/// of the samples' `SimTimeUtc`, not wall-clock time nor a number of samples) before the phase
/// changes; a paused simulator whose time stands still changes nothing.
///
/// Threading: not thread-safe; the owner calls everything under its own lock. Events reach the
/// listeners synchronously on the calling thread, in the order raised.
class FlightPhaseEngine {
 public:
  /// Feeds one sample; may change the phase and raise events.
  void Update(const sim::SimTelemetry& sample, const PhaseInputs& inputs);
  /// Sets the phase at the last sample's time with reason "forced"; nothing without a sample.
  void Force(FlightPhase phase);
  /// Records a "manual" departure at the last sample's time; false without a sample or when the
  /// departure is already recorded. The phase does not change.
  bool DepartNow();
  /// Starts over at `AtGate` with no sample, no times and no timers; raises nothing.
  void Reset();

  /// Set by the owner when the crew marks boarding; only Reset clears it.
  bool BoardingMarked() const { return boardingMarked_; }
  void SetBoardingMarked(bool marked) { boardingMarked_ = marked; }

  Event<const FlightEvent&>& FlightEventRaised() { return flightEventRaised_; }

  bool HasLastSample() const { return last_.has_value(); }
  const std::optional<sim::SimTelemetry>& LastSample() const { return last_; }
  FlightPhase Phase() const { return phase_; }
  const std::optional<DateTimeOffset>& PhaseSince() const { return phaseSince_; }
  bool Powered() const { return powered_; }
  const std::optional<DateTimeOffset>& DepartureAt() const { return departureAt_; }
  /// "gsx", "movement" or "manual".
  const std::optional<std::string>& DepartureSource() const { return departureSource_; }
  /// The session started moving or airborne: only a manual departure is recorded.
  bool DepartureSkipped() const { return departureSkipped_; }
  const std::optional<DateTimeOffset>& TakeoffAt() const { return takeoffAt_; }
  const std::optional<DateTimeOffset>& LandedAt() const { return landedAt_; }

 private:
  void StartSession(const sim::SimTelemetry& sample, const PhaseInputs& inputs,
                    std::string_view reason);
  void SetPhase(FlightPhase phase, DateTimeOffset time, std::string_view reason);
  void RecordDeparture(std::string_view source, DateTimeOffset time);
  void RunRules(const sim::SimTelemetry& sample, const PhaseInputs& inputs, double dt);
  void RunGateRules(const sim::SimTelemetry& sample, const PhaseInputs& inputs, double dt);
  bool Touchdown(const sim::SimTelemetry& sample, double dt);
  /// Adds dt to the rule's timer while the condition holds (removes it otherwise); true when the
  /// timer has reached the hold time.
  bool Held(const std::string& rule, bool condition, double dt, double holdSeconds);
  void Raise(FlightEvent event);

  std::optional<sim::SimTelemetry> last_;
  FlightPhase phase_ = FlightPhase::PowerOff;
  std::optional<DateTimeOffset> phaseSince_;
  bool powered_ = true;
  bool boardingMarked_ = false;
  bool departureSkipped_ = false;
  std::optional<DateTimeOffset> departureAt_;
  std::optional<std::string> departureSource_;
  std::optional<DateTimeOffset> takeoffAt_;
  std::optional<DateTimeOffset> landedAt_;
  /// Rule name to the simulator seconds its condition has held.
  OrderedMap<std::string, double> timers_;
  Event<const FlightEvent&> flightEventRaised_;
};

}  // namespace aislewing::flight
