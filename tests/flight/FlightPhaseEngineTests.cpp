/*
 * Drives FlightPhaseEngine with shaped telemetry and checks the phase changes, moments and events
 * that come out. A test shapes the sample or inputs of a Script, Step or Advance moves simulator
 * time on and calls Update, and the subscribed callback notes each event until Take hands the list
 * over and empties it. Time comes from the steps alone, so results don't depend on how fast the
 * tests run. Events from the setup have to be taken before the next comparison, which PutInto does
 * for tests that start from a given phase.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "flight/FlightPhaseEngine.hpp"
#include "sim/Geo.hpp"

namespace aislewing::flight {
namespace {

const DateTimeOffset Start = DateTimeOffset::FromParts(2024, 6, 1, 10, 0, 0);

// Rounded to whole ticks in the same way for samples and expectations, so moments can be compared
// with EXPECT_EQ and need no tolerance.
DateTimeOffset At(double seconds) {
  return DateTimeOffset{Start.Ticks + static_cast<std::int64_t>(
                                          std::llround(seconds * DateTimeOffset::TicksPerSecond)),
                        0};
}

// Reads the optional members without checking them. A phase event must therefore carry From, To
// and Source, and a departure its Source; other kinds are described by their kind alone.
std::string Describe(const FlightEvent& event) {
  if (event.Kind == "phase") return *event.From + ">" + *event.To + " (" + *event.Source + ")";
  if (event.Kind == "departure") return "departure " + *event.Source;
  return event.Kind;
}

/// Drives an engine with a sample that the test shapes between steps; every event is written
/// down as "From>To (reason)", "departure source", "power-up" or "flight-reset".
class Script {
 public:
  Script() {
    engine.FlightEventRaised().Subscribe([this](const FlightEvent& event) {
      Events.push_back(Describe(event));
      Raw.push_back(event);
    });
    sample.OnGround = true;
  }
  // The callback registered above holds this object's address, so a copy's engine would go on
  // writing into the original's lists.
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  /// Moves simulator time on by `dt` seconds and feeds the sample.
  void Step(double dt = 0.5) {
    t += dt;
    sample.SimTimeUtc = At(t);
    engine.Update(sample, inputs);
  }
  /// Feeds samples `step` seconds apart until `seconds` have passed.
  void Advance(double seconds, double step = 0.5) {
    // The count is rounded, so `seconds` should be a multiple of `step`: 1.5 s in steps of 1 s
    // would feed two samples and pass 2 s.
    const auto count = std::llround(seconds / step);
    for (long long i = 0; i < count; ++i) Step(step);
  }
  void SetLVars(std::initializer_list<std::pair<const char*, double>> values) {
    // Builds a new map each time, so variables set earlier are gone and an empty list clears them
    // all.
    auto lvars = std::make_shared<sim::LVarMap>();
    for (const auto& [name, value] : values) lvars->InsertOrAssign(std::string(name), value);
    sample.LVars = std::move(lvars);
  }
  // Height above ground equals altitude here, as if the terrain were at sea level. Rules on either
  // value are therefore driven by the same number.
  void Airborne(double altFt, double verticalSpeedFpm) {
    sample.OnGround = false;
    sample.AltFt = altFt;
    sample.AglFt = altFt;
    sample.VerticalSpeedFpm = verticalSpeedFpm;
    sample.GroundSpeedKt = 250;
    sample.BodyVelocityZFps = 420;
  }
  void OnGround(double groundSpeedKt) {
    sample.OnGround = true;
    sample.AltFt = 100;
    sample.AglFt = 0;
    sample.VerticalSpeedFpm = 0;
    sample.GroundSpeedKt = groundSpeedKt;
    // Forward speed in feet per second, derived from the knots. A test that rolls backwards has to
    // overwrite it after this call, or the movement counts as forward.
    sample.BodyVelocityZFps = groundSpeedKt * 1.68781;
  }
  std::vector<std::string> Take() {
    auto taken = std::move(Events);
    // A vector that has been moved from is only promised to be valid, so it is cleared to be
    // surely empty. Raw isn't touched and keeps the events of the whole test.
    Events.clear();
    return taken;
  }

  FlightPhaseEngine engine;
  sim::SimTelemetry sample;
  PhaseInputs inputs;
  double t = 0;
  std::vector<std::string> Events;
  std::vector<FlightEvent> Raw;
};

using Events = std::vector<std::string>;

TEST(FlightPhaseEngine, FullFlightFromPowerOffToArrived) {
  Script s;
  s.inputs.Cabin.Powered = false;
  s.Step(0);
  EXPECT_EQ(s.Take(), Events{"PowerOff>PowerOff (session start)"});
  EXPECT_FALSE(s.engine.Powered());

  s.inputs.Cabin.Powered = true;
  // Four samples of half a second make up the 2 s that power has to hold.
  s.Advance(2);
  EXPECT_EQ(s.Take(), (Events{"power-up", "PowerOff>AtGate (power on)"}));
  EXPECT_TRUE(s.engine.Powered());

  s.inputs.Cabin.MainDoorsOpen = true;
  s.Advance(5);
  s.inputs.Cabin.MainDoorsOpen = false;
  s.Advance(10);
  EXPECT_EQ(s.Take(),
            (Events{"AtGate>Boarding (door open)", "Boarding>DoorsClosed (doors closed)"}));

  // The departure state acts on the first sample that shows it, without a hold time, so a single
  // step is enough and its time is the off-block moment.
  s.SetLVars({{"L:FSDT_GSX_DEPARTURE_STATE", 5}});
  s.Step();
  const auto offBlock = At(s.t);
  EXPECT_EQ(s.Take(), (Events{"departure gsx", "DoorsClosed>Pushback (GSX pushback)"}));

  s.SetLVars({});
  s.OnGround(3);
  // Has to follow OnGround, which sets a forward speed. Rolling backwards keeps the phase at
  // Pushback; only the 12 kt forward for 3 s below make it TaxiOut.
  s.sample.BodyVelocityZFps = -3;  // still pushing back
  s.Advance(5);
  s.OnGround(12);
  s.Advance(3);
  s.OnGround(120);
  s.Advance(2);
  EXPECT_EQ(s.Take(),
            (Events{"Pushback>TaxiOut (taxiing forward)", "TaxiOut>Takeoff (takeoff roll)"}));

  s.Airborne(600, 2500);
  // One airborne sample fixes the take-off time, while the change to Climb needs 2 s above 1000
  // ft. The two moments are therefore not the same.
  s.Step();
  const auto liftOff = At(s.t);
  s.Airborne(1500, 2500);
  s.Advance(2);
  s.inputs.CruiseAltFt = 35000;
  // 500 ft below the cruise altitude and nearly level, held for the 60 s the rule asks for. The
  // descent after it starts 2000 ft below, beyond the 1500 ft allowed in cruise.
  s.Airborne(34500, 100);
  s.Advance(60);
  s.Airborne(33000, -1500);
  s.Advance(60);
  s.inputs.DestinationElevationFt = 100;
  // 3900 ft above the destination, just under the 4000 ft from which a descent becomes an
  // approach.
  s.Airborne(4000, -800);
  s.Advance(5);
  EXPECT_EQ(s.Take(), (Events{"Takeoff>Climb (airborne)", "Climb>Cruise (level at cruise)",
                              "Cruise>Descent (top of descent)", "Descent>Approach (approach)"}));

  s.OnGround(130);
  s.Advance(2);
  // The landing time is when the 2 s on the ground are complete, not the first sample that
  // touches.
  const auto touchdown = At(s.t);
  s.OnGround(20);
  s.Advance(5);
  s.OnGround(0);
  // The engines run on for 30 s at a standstill, longer than the 20 s of the parking rule, to show
  // that the aircraft doesn't count as parked before they stop.
  s.sample.EngineCombustion = std::make_shared<const std::vector<bool>>(std::vector{true, true});
  s.Advance(30);
  EXPECT_EQ(s.Take(), (Events{"Approach>Landed (touchdown)", "Landed>TaxiIn (taxiing in)"}));
  s.sample.EngineCombustion = std::make_shared<const std::vector<bool>>(std::vector{false, false});
  s.Advance(20);
  EXPECT_EQ(s.Take(), Events{"TaxiIn>Arrived (parked, engines off)"});

  EXPECT_EQ(s.engine.Phase(), FlightPhase::Arrived);
  EXPECT_EQ(s.engine.PhaseSince(), At(s.t));
  EXPECT_EQ(s.engine.DepartureAt(), offBlock);
  EXPECT_EQ(s.engine.DepartureSource(), "gsx");
  EXPECT_EQ(s.engine.TakeoffAt(), liftOff);
  EXPECT_EQ(s.engine.LandedAt(), touchdown);
  EXPECT_FALSE(s.engine.DepartureSkipped());
  EXPECT_EQ(s.Raw.back().SimTime, At(s.t));

  s.Advance(120);  // arrived is final
  EXPECT_EQ(s.Take(), Events{});
}

TEST(FlightPhaseEngine, SessionStartAlwaysTellsItsPhase) {
  Script s;
  s.Step(0);
  EXPECT_EQ(s.Take(), Events{"PowerOff>AtGate (session start)"});
  // A new engine stands at PowerOff, but Reset puts it at AtGate. The next session start thus
  // names the same phase twice and still raises its event.
  s.engine.Reset();
  EXPECT_FALSE(s.engine.HasLastSample());
  s.Step(0);
  EXPECT_EQ(s.Take(), Events{"AtGate>AtGate (session start)"});
}

TEST(FlightPhaseEngine, SessionStartChoosesThePhaseFromTheSample) {
  struct Case {
    std::function<void(Script&)> Shape;
    std::string Expected;
    bool Skipped;
  };
  // The last two rows differ only in the cruise altitude: climbing through 20000 ft at 1000 fpm is
  // a climb, unless cruise is planned at 20500 ft, which is near enough to count as reached.
  const std::vector<Case> cases{
      {[](Script& s) { s.OnGround(80); }, "AtGate>Takeoff (session start)", true},
      {[](Script& s) { s.OnGround(10); }, "AtGate>TaxiOut (session start)", true},
      {[](Script& s) { s.inputs.Cabin.Powered = false; }, "AtGate>PowerOff (session start)", false},
      {[](Script& s) { s.Airborne(20000, 1000); }, "AtGate>Climb (session start)", true},
      {[](Script& s) { s.Airborne(20000, -1000); }, "AtGate>Descent (session start)", true},
      {[](Script& s) { s.Airborne(2000, -1000); }, "AtGate>Approach (session start)", true},
      {[](Script& s) { s.Airborne(20000, 0); }, "AtGate>Cruise (session start)", true},
      {[](Script& s) {
         s.inputs.CruiseAltFt = 20500;
         s.Airborne(20000, 1000);
       },
       "AtGate>Cruise (session start)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    Script s;
    // Brings the engine from PowerOff to AtGate, so every row starts from the same phase.
    s.engine.Reset();
    c.Shape(s);
    s.Step(0);
    EXPECT_EQ(s.Take(), Events{c.Expected});
    // A session that begins under way has missed the off-block moment, so the departure is marked
    // as skipped. Nor is a take-off time invented for one that begins in the air.
    EXPECT_EQ(s.engine.DepartureSkipped(), c.Skipped);
    EXPECT_EQ(s.engine.TakeoffAt(), std::nullopt);
  }
}

struct HoldCase {
  const char* Rule;
  FlightPhase From;
  std::function<void(Script&)> Holds;
  /// The condition's value at its strict boundary, which never fires; null when there is none.
  std::function<void(Script&)> Boundary;
  double HoldSeconds;
  std::string Expected;
};

// The step has to come first, because Force does nothing until a sample has been seen. It passes
// no time, so a condition shaped beforehand starts its hold with the test's own first step. The
// events of both are discarded.
void PutInto(Script& s, FlightPhase phase) {
  s.Step(0);
  if (s.engine.Phase() != phase) s.engine.Force(phase);
  s.Take();
}

TEST(FlightPhaseEngine, RulesFireWhenTheirConditionHoldsForTheHoldTime) {
  const auto gsx = [](const char* name, double value) {
    return [=](Script& s) { s.SetLVars({{name, value}}); };
  };
  const auto ground = [](double groundSpeedKt) {
    return [=](Script& s) { s.OnGround(groundSpeedKt); };
  };
  const auto air = [](double altFt, double verticalSpeedFpm) {
    return [=](Script& s) { s.Airborne(altFt, verticalSpeedFpm); };
  };
  // With an engine running the parking rule can't fire, so an arrival in the deboarding row comes
  // from the deboarding state alone.
  const auto enginesOn = [](Script& s) {
    s.OnGround(0.5);
    s.sample.EngineCombustion = std::make_shared<const std::vector<bool>>(std::vector{true});
  };
  // Each row gives a value that fires and its nearest neighbour that doesn't. An unknown power
  // state counts as powered: it switches PowerOff to AtGate and never switches the power off.
  // Unknown doors, on the other hand, don't count as closed.
  const std::vector<HoldCase> cases{
      {"power-on", FlightPhase::PowerOff, [](Script& s) { s.inputs.Cabin.Powered = std::nullopt; },
       [](Script& s) { s.inputs.Cabin.Powered = false; }, 2, "PowerOff>AtGate (power on)"},
      {"power-off", FlightPhase::AtGate, [](Script& s) { s.inputs.Cabin.Powered = false; },
       [](Script& s) { s.inputs.Cabin.Powered = std::nullopt; }, 5, "AtGate>PowerOff (power off)"},
      {"moving", FlightPhase::AtGate, ground(1.6), ground(1.5), 3,
       "AtGate>TaxiOut (moving off the stand)"},
      {"boarding", FlightPhase::AtGate, gsx("L:FSDT_GSX_BOARDING_STATE", 4),
       gsx("L:FSDT_GSX_BOARDING_STATE", 3), 5, "AtGate>Boarding (GSX boarding)"},
      {"boarding marked", FlightPhase::AtGate, [](Script& s) { s.engine.SetBoardingMarked(true); },
       nullptr, 5, "AtGate>Boarding (marked by user)"},
      {"doors-closed", FlightPhase::Boarding,
       [](Script& s) { s.inputs.Cabin.MainDoorsOpen = false; },
       [](Script& s) { s.inputs.Cabin.MainDoorsOpen = std::nullopt; }, 10,
       "Boarding>DoorsClosed (doors closed)"},
      {"taxi", FlightPhase::Pushback, ground(3.1), ground(3), 3,
       "Pushback>TaxiOut (taxiing forward)"},
      {"takeoff-roll", FlightPhase::TaxiOut, ground(60.5), ground(60), 2,
       "TaxiOut>Takeoff (takeoff roll)"},
      {"lift-off", FlightPhase::TaxiOut, air(51, 500), air(50, 500), 2,
       "TaxiOut>Takeoff (airborne)"},
      {"initial-climb", FlightPhase::Takeoff, air(1001, 500), air(1000, 500), 2,
       "Takeoff>Climb (airborne)"},
      {"rejected", FlightPhase::Takeoff, ground(24), ground(25), 5,
       "Takeoff>TaxiOut (rejected takeoff)"},
      {"level with a cruise altitude", FlightPhase::Climb,
       [](Script& s) {
         // Exactly 1000 ft below the cruise altitude still counts as being there, while 1001 ft
         // below doesn't.
         s.inputs.CruiseAltFt = 30000;
         s.Airborne(29000, 499);
       },
       [](Script& s) {
         s.inputs.CruiseAltFt = 30000;
         s.Airborne(28999, 499);
       },
       60, "Climb>Cruise (level at cruise)"},
      {"level without one", FlightPhase::Climb, air(10001, 299), air(10000, 299), 180,
       "Climb>Cruise (level at cruise)"},
      {"descending from the climb", FlightPhase::Climb, air(20000, -501), air(20000, -500), 90,
       "Climb>Descent (descending)"},
      {"top of descent", FlightPhase::Cruise,
       [](Script& s) {
         // Leaving the cruise needs more than 1500 ft below the planned altitude and more than 500
         // fpm down: 30000 - 28499 = 1501 ft.
         s.inputs.CruiseAltFt = 30000;
         s.Airborne(28499, -501);
       },
       [](Script& s) {
         s.inputs.CruiseAltFt = 30000;
         s.Airborne(28500, -501);
       },
       60, "Cruise>Descent (top of descent)"},
      {"approach by elevation", FlightPhase::Descent,
       [](Script& s) {
         // The height is measured above the destination: 4999 - 1000 = 3999 ft is under the limit
         // of 4000 ft, and 5000 ft in the boundary case reaches it exactly.
         s.inputs.DestinationElevationFt = 1000;
         s.Airborne(4999, -800);
       },
       [](Script& s) {
         s.inputs.DestinationElevationFt = 1000;
         s.Airborne(5000, -800);
       },
       5, "Descent>Approach (approach)"},
      {"approach by distance", FlightPhase::Descent,
       [](Script& s) {
         // At 20000 ft above the destination the height rule is out of reach, so only the distance
         // of less than 15 nm can start the approach.
         s.inputs.DestinationElevationFt = 0;
         s.inputs.DistanceToDestinationNm = 14.9;
         s.Airborne(20000, -800);
       },
       [](Script& s) {
         s.inputs.DestinationElevationFt = 0;
         s.inputs.DistanceToDestinationNm = 15;
         s.Airborne(20000, -800);
       },
       5, "Descent>Approach (approach)"},
      {"approach without a plan", FlightPhase::Descent, air(2999, -800), air(3000, -800), 5,
       "Descent>Approach (approach)"},
      {"go-around", FlightPhase::Approach, air(1500, 1001), air(1500, 1000), 15,
       "Approach>Climb (go-around)"},
      {"touchdown", FlightPhase::Descent, ground(130), nullptr, 2, "Descent>Landed (touchdown)"},
      {"slow", FlightPhase::Landed, ground(39), ground(40), 5, "Landed>TaxiIn (taxiing in)"},
      {"parked", FlightPhase::TaxiIn, ground(0.9), ground(1), 20,
       "TaxiIn>Arrived (parked, engines off)"},
      {"deboarding", FlightPhase::TaxiIn,
       [&](Script& s) {
         enginesOn(s);
         s.SetLVars({{"L:FSDT_GSX_DEBOARDING_STATE", 5}});
       },
       [&](Script& s) {
         enginesOn(s);
         s.SetLVars({{"L:FSDT_GSX_DEBOARDING_STATE", 3}});
       },
       5, "TaxiIn>Arrived (GSX deboarding)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    {
      Script s;
      c.Holds(s);
      PutInto(s, c.From);
      // Stops one step short of the hold time, so the single step after it has to be the one that
      // fires.
      s.Advance(c.HoldSeconds - 0.5);
      EXPECT_EQ(s.Take(), Events{}) << "fired before its hold time";
      s.Step();
      const auto events = s.Take();
      ASSERT_FALSE(events.empty());
      // Only the last event is compared, because some rules raise another one first: leaving the
      // stand marks the departure, and power coming on raises power-up.
      EXPECT_EQ(events.back(), c.Expected);
    }
    if (c.Boundary) {
      Script s;
      c.Boundary(s);
      PutInto(s, c.From);
      // Three times the hold time, so that a boundary value which wrongly counted would surely
      // have fired by then.
      s.Advance(c.HoldSeconds * 3);
      EXPECT_EQ(s.Take(), Events{}) << "fired at its boundary";
    }
  }
}

TEST(FlightPhaseEngine, HoldsCountSimulatorSecondsWhateverTheSampleSpacing) {
  // A faster simulation rate spaces the samples further apart in simulator time.
  for (double step : {0.25, 0.5, 1.0, 1.5, 3.0}) {
    SCOPED_TRACE(step);
    Script s;
    PutInto(s, FlightPhase::AtGate);
    s.OnGround(2);
    // At 3 s a step this feeds nothing at all, and the one step below covers the whole hold by
    // itself.
    s.Advance(3 - step, step);
    EXPECT_EQ(s.Take(), Events{});
    s.Step(step);
    EXPECT_EQ(s.Take(), (Events{"departure movement", "AtGate>TaxiOut (moving off the stand)"}));
  }
  Script s;
  PutInto(s, FlightPhase::AtGate);
  s.OnGround(2);
  // 1 s in short steps, 1.5 s in a single long one and a last 0.5 s add up to the 3 s needed, so
  // the hold carries over a change of spacing.
  s.Advance(1, 0.25);
  s.Advance(1.5, 1.5);  // the rate went up mid-hold
  EXPECT_EQ(s.Take(), Events{});
  s.Step(0.5);
  EXPECT_EQ(s.Take(), (Events{"departure movement", "AtGate>TaxiOut (moving off the stand)"}));
}

TEST(FlightPhaseEngine, PausedOrBackwardTimeIsNotEvaluated) {
  Script s;
  PutInto(s, FlightPhase::AtGate);
  s.OnGround(2);
  s.Advance(1);
  // If these samples counted as half a second each, the hold of 3 s would be over long before.
  // Only 1 + 1.5 = 2.5 s have passed.
  for (int i = 0; i < 20; ++i) s.Step(0);  // paused: the time stands still
  s.Advance(1.5);
  EXPECT_EQ(s.Take(), Events{});

  // 30 s back is stored but not evaluated; the next step counts from it.
  s.Step(-30);
  EXPECT_EQ(s.Take(), Events{});
  // The 2.5 s gathered before the step back are kept, so this half second completes the 3 s.
  s.Step(0.5);
  EXPECT_EQ(s.Take(), (Events{"departure movement", "AtGate>TaxiOut (moving off the stand)"}));
}

TEST(FlightPhaseEngine, NewSimulatorFlightStartsOver) {
  Script s;
  s.OnGround(10);
  s.Step(0);
  s.engine.Force(FlightPhase::Landed);
  ASSERT_TRUE(s.engine.LandedAt());
  s.Take();

  s.OnGround(0);
  // The flag alone starts the flight over; time still moves forward here. The reset event comes
  // before the new session start and carries the time of the same sample.
  s.sample.NewFlight = true;
  s.Step();
  EXPECT_EQ(s.Take(), (Events{"flight-reset", "AtGate>AtGate (session start)"}));
  EXPECT_EQ(s.Raw[s.Raw.size() - 2].SimTime, At(s.t));
  EXPECT_EQ(s.engine.LandedAt(), std::nullopt);
  EXPECT_FALSE(s.engine.DepartureSkipped());
  s.sample.NewFlight = false;

  s.Step(-60);  // exactly a minute back is not a new flight
  EXPECT_EQ(s.Take(), Events{});
  s.OnGround(80);
  // Just over a minute back does count as a new flight, and the phase is then chosen from the
  // sample, here 80 kt on the ground.
  s.Step(-60.5);
  EXPECT_EQ(s.Take(), (Events{"flight-reset", "AtGate>Takeoff (session start)"}));
}

TEST(FlightPhaseEngine, PositionJumps) {
  // Changes only the position; the jump happens when the next Step feeds it, and the length of
  // that step decides the speed it implies.
  const auto moveKm = [](Script& s, double km) {
    const auto to = sim::Geo::Destination(s.sample.Lat, s.sample.Lon, 90, km);
    s.sample.Lat = to.Lat;
    s.sample.Lon = to.Lon;
  };
  {
    // A jump with a consistent ground state clears the timers and says nothing.
    Script s;
    PutInto(s, FlightPhase::AtGate);
    s.OnGround(2);
    s.Advance(2.5);
    moveKm(s, 2);
    s.Step(1);
    // Had the step with the jump counted, 1 + 2.5 s would already have passed the 3 s. The hold
    // starts from zero after it, so one more half second is needed.
    s.Advance(2.5);
    EXPECT_EQ(s.Take(), Events{});
    s.Step();
    EXPECT_EQ(s.Take(), (Events{"departure movement", "AtGate>TaxiOut (moving off the stand)"}));
  }
  {
    // 2 km in 10 s (about 390 kt) is flying, and 0.9 km is never a jump.
    Script s;
    PutInto(s, FlightPhase::AtGate);
    s.OnGround(2);
    moveKm(s, 2);
    s.Step(10);
    EXPECT_EQ(s.Take(), (Events{"departure movement", "AtGate>TaxiOut (moving off the stand)"}));
    s.engine.Force(FlightPhase::AtGate);
    s.Take();
    // 0.9 km in half a second is about 3500 kt, yet the distance is too short to be a jump. The
    // six steps make up the 3 s hold undisturbed, and the departure isn't recorded a second time.
    for (int i = 0; i < 6; ++i) {
      moveKm(s, 0.9);
      s.Step(0.5);
    }
    EXPECT_EQ(s.Take(), Events{"AtGate>TaxiOut (moving off the stand)"});
  }
  {
    // Airborne while at the gate: the phase is chosen again; the same phase again is silent.
    Script s;
    PutInto(s, FlightPhase::AtGate);
    s.Airborne(20000, 0);
    moveKm(s, 2);
    s.Step(1);
    EXPECT_EQ(s.Take(), Events{"AtGate>Cruise (position jump)"});
    s.OnGround(80);
    moveKm(s, 5);
    s.Step(1);
    EXPECT_EQ(s.Take(), Events{"Cruise>Takeoff (position jump)"});
    moveKm(s, 5);
    s.Step(1);
    EXPECT_EQ(s.Take(), Events{});
    // The phase was chosen again and its start moved to this sample, although no event tells of
    // it.
    EXPECT_EQ(s.engine.PhaseSince(), At(s.t));
  }
  {
    // More than a minute later and airborne while taxiing in: the phase is chosen again.
    Script s;
    PutInto(s, FlightPhase::TaxiIn);
    s.Airborne(3000, 0);
    // The position stays the same here. The long gap together with being airborne in a ground
    // phase is what makes the engine choose again.
    s.Step(61);
    EXPECT_EQ(s.Take(), Events{"TaxiIn>Cruise (position jump)"});
  }
  {
    // A gap of more than a minute with a consistent state changes nothing.
    Script s;
    PutInto(s, FlightPhase::AtGate);
    s.Step(61);
    EXPECT_EQ(s.Take(), Events{});
  }
}

TEST(FlightPhaseEngine, GoAroundNeedsFifteenSecondsOfClimb) {
  Script s;
  s.Airborne(2000, -700);
  s.Step(0);
  EXPECT_EQ(s.Take(), Events{"PowerOff>Approach (session start)"});
  s.Airborne(2000, 1500);
  s.Advance(10);
  s.Airborne(2000, 900);  // a dip below 1000 fpm starts the count again
  s.Step();
  s.Airborne(2000, 1500);
  s.Advance(14.5);
  EXPECT_EQ(s.Take(), Events{});
  s.Step();
  EXPECT_EQ(s.Take(), Events{"Approach>Climb (go-around)"});
  // The session started in the air, so no take-off time is known.
  EXPECT_EQ(s.engine.TakeoffAt(), std::nullopt);
}

TEST(FlightPhaseEngine, TouchAndGoShorterThanTwoSecondsIsNoLanding) {
  Script s;
  s.Airborne(1000, -700);
  s.Step(0);
  s.Take();
  for (int touch = 0; touch < 3; ++touch) {
    s.OnGround(120);
    s.Advance(1.5);
    // At 800 fpm the climb stays under the 1000 fpm of a go-around, so the approach goes on.
    // Leaving the ground also ends the 2 s count, and the three touches of 1.5 s don't add up to a
    // landing.
    s.Airborne(50, 800);
    s.Advance(1);
  }
  EXPECT_EQ(s.engine.Phase(), FlightPhase::Approach);
  EXPECT_EQ(s.Take(), Events{});
  s.OnGround(120);
  s.Advance(2);
  EXPECT_EQ(s.Take(), Events{"Approach>Landed (touchdown)"});
  EXPECT_EQ(s.engine.LandedAt(), At(s.t));
}

TEST(FlightPhaseEngine, RejectedTakeoffAndLandingRightAfterLiftOff) {
  Script s;
  s.OnGround(10);
  s.Step(0);
  s.OnGround(80);
  s.Advance(2);
  s.OnGround(20);
  s.Advance(5);
  EXPECT_EQ(s.Take(), (Events{"PowerOff>TaxiOut (session start)", "TaxiOut>Takeoff (takeoff roll)",
                              "Takeoff>TaxiOut (rejected takeoff)"}));
  // The aircraft reached the Takeoff phase but never left the ground, so there is no take-off
  // time.
  EXPECT_EQ(s.engine.TakeoffAt(), std::nullopt);

  s.OnGround(80);
  s.Advance(2);
  s.Airborne(100, 500);
  s.Step();
  EXPECT_EQ(s.engine.TakeoffAt(), At(s.t));
  // 20 kt would also suit a rejected take-off, but that needs 5 s on the ground and the touchdown
  // only 2 s.
  s.OnGround(20);
  s.Advance(2);
  EXPECT_EQ(s.Take(), (Events{"TaxiOut>Takeoff (takeoff roll)", "Takeoff>Landed (touchdown)"}));
}

TEST(FlightPhaseEngine, DepartureIsRecordedOncePerFlight) {
  {
    Script s;
    PutInto(s, FlightPhase::AtGate);
    s.SetLVars({{"L:FSDT_GSX_DEPARTURE_STATE", 5}});
    s.Step();
    EXPECT_EQ(s.Take(), (Events{"departure gsx", "AtGate>Pushback (GSX pushback)"}));
    s.engine.Force(FlightPhase::AtGate);
    // The GSX state is still 5, so the next sample pushes back again. The departure is already on
    // record and isn't raised twice, and DepartNow refuses for the same reason.
    s.Step();
    EXPECT_EQ(s.Take(), (Events{"Pushback>AtGate (forced)", "AtGate>Pushback (GSX pushback)"}));
    EXPECT_FALSE(s.engine.DepartNow());
  }
  {
    // Rolling backwards off the stand is a pushback.
    Script s;
    PutInto(s, FlightPhase::AtGate);
    s.OnGround(2);
    s.sample.BodyVelocityZFps = -2;
    s.Advance(3);
    EXPECT_EQ(s.Take(), (Events{"departure movement", "AtGate>Pushback (moving off the stand)"}));
    EXPECT_EQ(s.engine.DepartureSource(), "movement");
  }
  {
    Script s;
    // Before the first sample there is no simulator time to record, so the request is refused.
    EXPECT_FALSE(s.engine.DepartNow());
    PutInto(s, FlightPhase::AtGate);
    EXPECT_TRUE(s.engine.DepartNow());
    EXPECT_FALSE(s.engine.DepartNow());
    EXPECT_EQ(s.Take(), Events{"departure manual"});
    EXPECT_EQ(s.engine.DepartureAt(), At(s.t));
    EXPECT_EQ(s.engine.Phase(), FlightPhase::AtGate);
  }
  {
    // A session that starts moving skips the automatic mark but takes a manual one.
    Script s;
    s.OnGround(10);
    s.Step(0);
    // Forcing the phase back to the gate doesn't undo the skip, so moving off later changes the
    // phase without a departure event.
    s.engine.Force(FlightPhase::AtGate);
    s.Advance(3);
    EXPECT_EQ(s.Take(), (Events{"PowerOff>TaxiOut (session start)", "TaxiOut>AtGate (forced)",
                                "AtGate>TaxiOut (moving off the stand)"}));
    EXPECT_TRUE(s.engine.DepartureSkipped());
    EXPECT_TRUE(s.engine.DepartNow());
    EXPECT_EQ(s.Take(), Events{"departure manual"});
  }
}

TEST(FlightPhaseEngine, ForceSetsThePhaseAtTheLastSample) {
  Script s;
  // Without a sample there is no time for the change, so the call is ignored, and the engine still
  // counts as not started.
  s.engine.Force(FlightPhase::Cruise);
  EXPECT_FALSE(s.engine.HasLastSample());
  EXPECT_EQ(s.Take(), Events{});

  PutInto(s, FlightPhase::AtGate);
  s.engine.Force(FlightPhase::AtGate);
  EXPECT_EQ(s.Take(), Events{});
  s.engine.Force(FlightPhase::Landed);
  EXPECT_EQ(s.Take(), Events{"AtGate>Landed (forced)"});
  EXPECT_EQ(s.engine.LandedAt(), At(s.t));
  EXPECT_EQ(s.Raw.back(), (FlightEvent{"phase", At(s.t), "AtGate", "Landed", "forced"}));
}

TEST(FlightPhaseEngine, EventsPrintTheirMembers) {
  std::ostringstream text;
  text << FlightEvent{"departure", At(0), std::nullopt, std::nullopt, "gsx"};
  EXPECT_EQ(
      text.str(), "FlightEvent { Kind = departure, SimTime = " + [] {
        // The time is printed by its own operator, so this test doesn't depend on the format of a
        // date. Members without a value print as nothing after the equals sign.
        std::ostringstream time;
        time << At(0);
        return time.str();
      }() + ", From = , To = , Source = gsx }");
}

}  // namespace
}  // namespace aislewing::flight
