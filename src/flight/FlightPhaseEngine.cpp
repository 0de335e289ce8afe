/*
 * Works out the phase of a flight by running timed rules on telemetry samples, and raises events
 * for phase changes, departures and resets. Update compares a sample with the one before it, then
 * either starts a session, which picks a phase from that one sample, or hands it to RunRules,
 * which passes the gate phases on to RunGateRules. Held keeps the timers that both use, and
 * SetPhase clears them. Force and DepartNow need a stored sample, so they do nothing before the
 * first Update.
 */
#include "flight/FlightPhaseEngine.hpp"

#include <cmath>

#include "sim/Geo.hpp"

namespace aislewing::flight {

namespace {

// A clock that steps back by this much or less keeps the flight; Update then stores the sample but
// runs no rules on it.
constexpr double ResetAfterBackwardsSeconds = 60;
constexpr double MaxEvaluatedStepSeconds = 60;
// Both jump limits must be exceeded, so jitter over a very short step, a huge speed on a tiny
// distance, is no jump.
constexpr double JumpMinimumKm = 1;
constexpr double JumpSpeedKt = 1500;

const char* const GsxDepartureLVar = "L:FSDT_GSX_DEPARTURE_STATE";
const char* const GsxBoardingLVar = "L:FSDT_GSX_BOARDING_STATE";
const char* const GsxDeboardingLVar = "L:FSDT_GSX_DEBOARDING_STATE";

double SecondsBetween(const DateTimeOffset& from, const DateTimeOffset& to) {
  return static_cast<double>(to.UtcTicks() - from.UtcTicks()) / DateTimeOffset::TicksPerSecond;
}

// Depends on the declaration order of FlightPhase. Takeoff counts as airborne although its roll is
// on the ground.
bool IsAirbornePhase(FlightPhase phase) {
  return phase >= FlightPhase::Takeoff && phase <= FlightPhase::Approach;
}

// A missing variable reads as 0 where a rule asks for one value.
double LVarOrZero(const sim::SimTelemetry& sample, const std::string& name) {
  const double* value = sample.LVars ? sample.LVars->Find(name) : nullptr;
  return value ? *value : 0;
}

// A missing variable matches neither 4 nor 5.
bool LVarIs4Or5(const sim::SimTelemetry& sample, const std::string& name) {
  const double* value = sample.LVars ? sample.LVars->Find(name) : nullptr;
  return value != nullptr && (*value == 4 || *value == 5);
}

// A sample without an engine list counts as engines off, like an empty one: the sources that give
// no list cannot report combustion either.
bool AnyEngineRunning(const sim::SimTelemetry& sample) {
  if (!sample.EngineCombustion) return false;
  for (bool running : *sample.EngineCombustion) {
    if (running) return true;
  }
  return false;
}

// Needs dt above zero, which Update has checked before the call. Moving 2 km in 1 s is about 3,900
// kt and a jump; the same 2 km in 4 s is about 970 kt and is not.
bool IsJump(const sim::SimTelemetry& previous, const sim::SimTelemetry& sample, double dt) {
  const double km = sim::Geo::DistanceKm(previous.Lat, previous.Lon, sample.Lat, sample.Lon);
  return km > JumpMinimumKm && (km / sim::Geo::KmPerNm) / (dt / 3600) > JumpSpeedKt;
}

}  // namespace

void FlightPhaseEngine::Update(const sim::SimTelemetry& sample, const PhaseInputs& inputs) {
  if (!last_) {
    StartSession(sample, inputs, "session start");
    return;
  }
  const double dt = SecondsBetween(last_->SimTimeUtc, sample.SimTimeUtc);
  if (dt < -ResetAfterBackwardsSeconds || sample.NewFlight) {
    // Reset raises nothing itself, so the event follows here, after the old times are gone and
    // before the new session tells its phase.
    Reset();
    Raise(FlightEvent{"flight-reset", sample.SimTimeUtc, std::nullopt, std::nullopt, std::nullopt});
    StartSession(sample, inputs, "session start");
    return;
  }
  const sim::SimTelemetry previous = std::move(*last_);
  last_ = sample;
  // A clock that stands still or is set back slightly adds no hold time; the timers keep their
  // values.
  if (dt <= 0) return;
  if (!IsJump(previous, sample, dt) && dt <= MaxEvaluatedStepSeconds) {
    RunRules(sample, inputs, dt);
    return;
  }
  timers_.clear();
  // Equal values contradict each other: on the ground in an airborne phase, or in the air in a
  // ground phase. Only then is the phase picked anew; a jump from one stand to another keeps it.
  if (sample.OnGround == IsAirbornePhase(phase_)) StartSession(sample, inputs, "position jump");
}

// Forcing the phase already set raises no event, yet its start time moves to the last sample and
// the timers start over.
void FlightPhaseEngine::Force(FlightPhase phase) {
  if (!last_) return;
  timers_.clear();
  SetPhase(phase, last_->SimTimeUtc, "forced");
}

bool FlightPhaseEngine::DepartNow() {
  if (!last_ || departureAt_) return false;
  RecordDeparture("manual", last_->SimTimeUtc);
  return true;
}

void FlightPhaseEngine::Reset() {
  timers_.clear();
  last_.reset();
  phase_ = FlightPhase::AtGate;
  powered_ = true;
  boardingMarked_ = false;
  departureSkipped_ = false;
  phaseSince_.reset();
  departureAt_.reset();
  departureSource_.reset();
  takeoffAt_.reset();
  landedAt_.reset();
}

// Picks a phase without hold times. The phase before the call still matters on the ground, since
// the same speed means taxiing out early in the flight and taxiing in late. If the aircraft is
// already moving or flying with no departure recorded, departureSkipped_ keeps the rules from
// recording a late one.
void FlightPhaseEngine::StartSession(const sim::SimTelemetry& sample, const PhaseInputs& inputs,
                                     std::string_view reason) {
  last_ = sample;
  powered_ = inputs.Cabin.Powered.value_or(true);
  const FlightPhase current = phase_;
  const double gs = sample.GroundSpeedKt;
  const double vs = sample.VerticalSpeedFpm;
  FlightPhase next;
  if (sample.OnGround && gs > 60) {
    next = landedAt_ || current >= FlightPhase::Landed ? FlightPhase::Landed : FlightPhase::Takeoff;
    if (!departureAt_) departureSkipped_ = true;
  } else if (sample.OnGround && gs > 1.5) {
    next = current <= FlightPhase::Approach ? FlightPhase::TaxiOut : FlightPhase::TaxiIn;
    if (!departureAt_) departureSkipped_ = true;
  } else if (sample.OnGround) {
    // A jump continues the same flight, so standing still in Landed or later means arrived, not
    // back at the gate.
    if (current >= FlightPhase::Landed && reason == "position jump") {
      next = FlightPhase::Arrived;
    } else {
      next = inputs.Cabin.Powered == false ? FlightPhase::PowerOff : FlightPhase::AtGate;
      if (!departureAt_) departureSkipped_ = false;
    }
  } else {
    // Tested before climb and descent: with a planned cruise of 35,000 ft, 34,200 ft counts as
    // cruise whatever the vertical speed.
    if (inputs.CruiseAltFt && std::fabs(sample.AltFt - *inputs.CruiseAltFt) < 1000) {
      next = FlightPhase::Cruise;
    } else if (vs > 500) {
      next = FlightPhase::Climb;
    } else if (vs < -500) {
      next = sample.AglFt < 3000 ? FlightPhase::Approach : FlightPhase::Descent;
    } else {
      next = FlightPhase::Cruise;
    }
    if (!departureAt_) departureSkipped_ = true;
  }
  SetPhase(next, sample.SimTimeUtc, reason);
}

void FlightPhaseEngine::SetPhase(FlightPhase phase, DateTimeOffset time, std::string_view reason) {
  const FlightPhase old = phase_;
  phase_ = phase;
  phaseSince_ = time;
  // Lets phases share rule names: seconds gathered for "descending" in Climb cannot carry over
  // into Cruise.
  timers_.clear();
  if (phase == FlightPhase::Landed && !landedAt_) landedAt_ = time;
  // A phase set without passing lift-off still gets a takeoff time, except in a session that began
  // under way, where the true time is unknown.
  if (phase >= FlightPhase::Climb && phase <= FlightPhase::Approach && !takeoffAt_ &&
      !departureSkipped_) {
    takeoffAt_ = time;
  }
  // A session start always tells its phase; any other setting of the same phase is silent.
  if (phase == old && reason != "session start") return;
  Raise(FlightEvent{"phase", time, std::string(FlightPhaseName(old)),
                    std::string(FlightPhaseName(phase)), std::string(reason)});
}

void FlightPhaseEngine::RecordDeparture(std::string_view source, DateTimeOffset time) {
  if (departureAt_) return;
  if (departureSkipped_ && source != "manual") return;
  departureAt_ = time;
  departureSource_ = std::string(source);
  Raise(FlightEvent{"departure", time, std::nullopt, std::nullopt, std::string(source)});
}

// At most one phase change happens per sample; the rules of the new phase wait for the next one.
void FlightPhaseEngine::RunRules(const sim::SimTelemetry& sample, const PhaseInputs& inputs,
                                 double dt) {
  const DateTimeOffset now = sample.SimTimeUtc;
  const double gs = sample.GroundSpeedKt;
  const double vs = sample.VerticalSpeedFpm;
  const auto& cruise = inputs.CruiseAltFt;

  switch (phase_) {
    case FlightPhase::PowerOff:
      // An unknown power state counts as on here, while RunGateRules needs a definite false to
      // switch off.
      if (Held("power-on", inputs.Cabin.Powered != false, dt, 2)) {
        powered_ = true;
        Raise(FlightEvent{"power-up", now, std::nullopt, std::nullopt, std::nullopt});
        SetPhase(FlightPhase::AtGate, now, "power on");
      }
      return;

    case FlightPhase::AtGate:
    case FlightPhase::Boarding:
    case FlightPhase::DoorsClosed:
      RunGateRules(sample, inputs, dt);
      return;

    case FlightPhase::Pushback:
      if (Held("taxi", sample.OnGround && sample.BodyVelocityZFps > 0.5 && gs > 3, dt, 3)) {
        SetPhase(FlightPhase::TaxiOut, now, "taxiing forward");
      }
      return;

    case FlightPhase::TaxiOut:
      if (Held("takeoff-roll", sample.OnGround && gs > 60, dt, 2)) {
        SetPhase(FlightPhase::Takeoff, now, "takeoff roll");
        return;
      }
      if (Held("lift-off", !sample.OnGround && sample.AglFt > 50, dt, 2)) {
        takeoffAt_ = now;
        SetPhase(FlightPhase::Takeoff, now, "airborne");
      }
      return;

    case FlightPhase::Takeoff:
      // The time is that of the first airborne sample, not of the end of the hold. Once set, it
      // rules out a rejected takeoff and enables the touchdown rule.
      if (!sample.OnGround && !takeoffAt_) takeoffAt_ = now;
      if (Held("initial-climb", !sample.OnGround && sample.AglFt > 1000, dt, 2)) {
        SetPhase(FlightPhase::Climb, now, "airborne");
        return;
      }
      if (!takeoffAt_) {
        if (Held("rejected", sample.OnGround && gs < 25, dt, 5)) {
          SetPhase(FlightPhase::TaxiOut, now, "rejected takeoff");
        }
      } else {
        Touchdown(sample, dt);
      }
      return;

    case FlightPhase::Climb: {
      if (Touchdown(sample, dt)) return;
      // With a cruise of 35,000 ft, level means at least 34,000 ft and under 500 ft/min for 60 s.
      // Without one, the rate limit is tighter and the hold is 180 s, so a short level-off in the
      // climb does not pass as cruise.
      const bool level = cruise ? sample.AltFt >= *cruise - 1000 && std::fabs(vs) < 500
                                : sample.AglFt > 10000 && std::fabs(vs) < 300;
      if (Held("level", level, dt, cruise ? 60 : 180)) {
        SetPhase(FlightPhase::Cruise, now, "level at cruise");
        return;
      }
      if (Held("descending", vs < -500, dt, 90)) SetPhase(FlightPhase::Descent, now, "descending");
      return;
    }

    case FlightPhase::Cruise:
      if (Touchdown(sample, dt)) return;
      // For a cruise of 35,000 ft the aircraft must be below 33,500 ft, so a small step down stays
      // in cruise.
      if (Held("descending", (!cruise || sample.AltFt < *cruise - 1500) && vs < -500, dt, 60)) {
        SetPhase(FlightPhase::Descent, now, "top of descent");
      }
      return;

    case FlightPhase::Descent: {
      if (Touchdown(sample, dt)) return;
      const auto& elevation = inputs.DestinationElevationFt;
      const auto& toGo = inputs.DistanceToDestinationNm;
      // With a field elevation of 1,000 ft, an altitude below 5,000 ft is near. The distance is
      // used only when the elevation is known.
      const bool near = elevation ? sample.AltFt - *elevation < 4000 || (toGo && *toGo < 15)
                                  : sample.AglFt < 3000;
      if (Held("approach", near, dt, 5)) SetPhase(FlightPhase::Approach, now, "approach");
      return;
    }

    case FlightPhase::Approach:
      if (Touchdown(sample, dt)) return;
      if (Held("go-around", vs > 1000, dt, 15)) SetPhase(FlightPhase::Climb, now, "go-around");
      return;

    case FlightPhase::Landed:
      if (Held("slow", gs < 40, dt, 5)) SetPhase(FlightPhase::TaxiIn, now, "taxiing in");
      return;

    case FlightPhase::TaxiIn: {
      const bool deboarding = LVarIs4Or5(sample, GsxDeboardingLVar);
      if (Held("parked", gs < 1 && !AnyEngineRunning(sample), dt, 20)) {
        SetPhase(FlightPhase::Arrived, now, deboarding ? "GSX deboarding" : "parked, engines off");
        return;
      }
      if (Held("deboarding", deboarding, dt, 5))
        SetPhase(FlightPhase::Arrived, now, "GSX deboarding");
      return;
    }

    case FlightPhase::Arrived:
      return;
  }
}

void FlightPhaseEngine::RunGateRules(const sim::SimTelemetry& sample, const PhaseInputs& inputs,
                                     double dt) {
  const DateTimeOffset now = sample.SimTimeUtc;
  if (Held("power-off", inputs.Cabin.Powered == false, dt, 5)) {
    powered_ = false;
    SetPhase(FlightPhase::PowerOff, now, "power off");
    return;
  }
  // Acts on the first such sample, without a hold, and ahead of the movement rule, so the
  // departure source becomes "gsx".
  if (LVarOrZero(sample, GsxDepartureLVar) == 5) {
    RecordDeparture("gsx", now);
    SetPhase(FlightPhase::Pushback, now, "GSX pushback");
    return;
  }
  if (Held("moving", sample.OnGround && sample.GroundSpeedKt > 1.5, dt, 3)) {
    RecordDeparture("movement", now);
    SetPhase(sample.BodyVelocityZFps < 0 ? FlightPhase::Pushback : FlightPhase::TaxiOut, now,
             "moving off the stand");
    return;
  }
  if (phase_ == FlightPhase::AtGate) {
    const bool gsxBoarding = LVarIs4Or5(sample, GsxBoardingLVar);
    if (Held("boarding", gsxBoarding || boardingMarked_ || inputs.Cabin.MainDoorsOpen == true, dt,
             5)) {
      SetPhase(FlightPhase::Boarding, now,
               gsxBoarding       ? "GSX boarding"
               : boardingMarked_ ? "marked by user"
                                 : "door open");
    }
  } else if (phase_ == FlightPhase::Boarding) {
    if (Held("doors-closed", inputs.Cabin.MainDoorsOpen == false, dt, 10)) {
      SetPhase(FlightPhase::DoorsClosed, now, "doors closed");
    }
  }
}

bool FlightPhaseEngine::Touchdown(const sim::SimTelemetry& sample, double dt) {
  // A bounce seen in a sample erases the timer, so the 2 s start again at the next contact.
  if (!Held("touchdown", sample.OnGround, dt, 2)) return false;
  landedAt_ = sample.SimTimeUtc;
  SetPhase(FlightPhase::Landed, sample.SimTimeUtc, "touchdown");
  return true;
}

// The whole step counts when the condition is true at its end: with 1 s samples a 3 s hold is met
// on the third, and a single 10 s step meets it at once. Success leaves the timer in place;
// SetPhase removes it.
bool FlightPhaseEngine::Held(const std::string& rule, bool condition, double dt,
                             double holdSeconds) {
  if (!condition) {
    timers_.Erase(rule);
    return false;
  }
  double& held = timers_[rule];
  held += dt;
  return held >= holdSeconds;
}

void FlightPhaseEngine::Raise(FlightEvent event) {
  flightEventRaised_.Raise(event);
}

}  // namespace aislewing::flight
