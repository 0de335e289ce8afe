/*
 * Checks FlightInfoCalculator against figures worked out by hand: distances, time to go, arrival,
 * schedule status, wind, Qibla and time zones. A test builds a plan with PlanOf or a function
 * based on it, hands it to SetPlan, and feeds Compute a telemetry sample together with a phase and
 * its recorded moments. The calculator carries state from one call to the next, namely the leg it
 * has reached, the smoothed arrival and the last zone lookup. The order of samples therefore
 * matters, and independent checks use a new calculator or call Reset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "flight/FlightInfoCalculator.hpp"
#include "registry/BoundaryTestShapes.hpp"
#include "registry/BoundaryWriter.hpp"
#include "registry/TimeZoneData.hpp"
#include "registry/TzBundle.hpp"
#include "registry/TzifTestFiles.hpp"
#include "sim/Geo.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::flight {
namespace {

using sim::Geo;
using sim::SimTelemetry;

constexpr double kKmPerNm = 1.852;

DateTimeOffset At(int hour, int minute, int second = 0) {
  return DateTimeOffset::FromParts(2031, 7, 1, hour, minute, second);
}
// Rounds to the nearest tick, so an expected time built from fractional seconds can differ
// slightly from the calculator's own; such times are compared through Near.
DateTimeOffset Plus(const DateTimeOffset& time, double seconds) {
  return {time.Ticks + std::llround(seconds * DateTimeOffset::TicksPerSecond), time.OffsetMinutes};
}
// Works on UTC ticks, so the two times may carry different offsets. The result is positive when
// the second time is the later one.
double SecondsBetween(const DateTimeOffset& from, const DateTimeOffset& to) {
  return static_cast<double>(to.UtcTicks() - from.UtcTicks()) / DateTimeOffset::TicksPerSecond;
}
/// Arrival times are compared to the millisecond: the estimate goes through double seconds.
testing::Matcher<std::optional<DateTimeOffset>> Near(const DateTimeOffset& expected) {
  return testing::Optional(testing::Truly([expected](const DateTimeOffset& actual) {
    return std::abs(SecondsBetween(expected, actual)) < 1e-3;
  }));
}
// Uses the same Geo distance the simulator code offers, so an expected length holds whatever earth
// radius Geo takes.
double Nm(double lat1, double lon1, double lat2, double lon2) {
  return Geo::DistanceKm(lat1, lon1, lat2, lon2) / kKmPerNm;
}

/// One degree of longitude on the equator, the length of each leg of the equator plan.
const double kLegNm = Nm(0, 0, 0, 1);

// The route must hold at least one waypoint, because both airports are read from its ends. That
// reading has to come before the move at the end, which empties the vector. The closing 60 and 120
// are the airports' UTC offsets in minutes. No schedule is set here; callers add one where they
// need it.
sim::FlightPlan PlanOf(std::vector<sim::PlanWaypoint> route) {
  sim::FlightPlan plan;
  plan.Source = "simbrief";
  plan.OfpId = "1";
  plan.Origin = {
      route.front().Ident, std::nullopt, "Origin", route.front().Lat, route.front().Lon, 0, 60};
  plan.Destination = {
      route.back().Ident, std::nullopt, "Destination", route.back().Lat, route.back().Lon, 0, 120};
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>(std::move(route));
  return plan;
}

/// Two legs of one degree each along the equator, planned at 15 minutes a leg.
sim::FlightPlan EquatorPlan() {
  // The fourth number of a waypoint is the planned time since take-off in seconds, counted up
  // along the route: 900 at WPT and 1800 at CCCC make 900 s for each leg. The 1800 s also match
  // the 30 minutes between ScheduledOff and ScheduledOn.
  sim::FlightPlan plan =
      PlanOf({{"AAAA", 0, 0, 0, 0}, {"WPT", 0, 1, 900, 30000}, {"CCCC", 0, 2, 1800, 0}});
  plan.ScheduledOut = At(10, 0);
  plan.ScheduledOff = At(10, 10);
  plan.ScheduledOn = At(10, 40);
  plan.ScheduledIn = At(10, 50);
  plan.PlannedAirSeconds = 1800;
  return plan;
}

// A sample counts as airborne unless the last argument says otherwise, so tests at the gate or
// after landing have to pass true themselves.
SimTelemetry Sample(DateTimeOffset time, double lat, double lon, double groundSpeedKt = 0,
                    bool onGround = false) {
  SimTelemetry sample;
  sample.SimTimeUtc = time;
  sample.Lat = lat;
  sample.Lon = lon;
  sample.GroundSpeedKt = groundSpeedKt;
  sample.OnGround = onGround;
  return sample;
}

PhaseMoments AtGate() {
  return {FlightPhase::AtGate, std::nullopt, std::nullopt, std::nullopt};
}
// Off-block at 10:05 and take-off at 10:12, without a landing. The elapsed times expected further
// down count from these two moments.
PhaseMoments Airborne(FlightPhase phase = FlightPhase::Cruise) {
  return {phase, At(10, 5), At(10, 12), std::nullopt};
}

TEST(FlightInfoCalculator, FollowsPositionsAlongThePlan) {
  // About 60 nm in a quarter of an hour, so roughly 240 kt. At this speed the planned leg time is
  // neither stretched nor shrunk.
  const double plannedKt = kLegNm / 0.25;  // one leg in 15 minutes
  const double offRouteNm = Nm(0.6, 1.5, 0, 2);
  struct Case {
    const char* Name;
    double Lat, Lon, GroundSpeedKt;
    PhaseMoments Engine;
    double ToGoNm, FlownNm, TimeToGoSeconds;
    bool OffRoute;
  };
  // Only the leg being flown is scaled by speed; later legs keep their planned time. A quarter
  // into the first leg at 0 kt, 0.75 * 900 = 675 s remain, stretched to 1080 s, and the second leg
  // adds 900 s for 1980 s in all. At twice the planned speed half a leg would shrink to 225 s, but
  // the limit of 0.6 leaves 270 s.
  const Case cases[] = {
      {"at the gate: the planned air time", 0, 0, 0, AtGate(), 2 * kLegNm, 0, 1800, false},
      {"first leg at the planned speed", 0, 0.5, plannedKt, Airborne(FlightPhase::Climb),
       1.5 * kLegNm, 0.5 * kLegNm, 450 + 900, false},
      {"slower than planned: the leg is stretched by at most 1.6", 0, 0.25, 0, Airborne(),
       1.75 * kLegNm, 0.25 * kLegNm, 0.75 * 900 * 1.6 + 900, false},
      {"before the first waypoint nothing is flown yet", 0, -0.2, plannedKt,
       Airborne(FlightPhase::Takeoff), 2 * kLegNm, 0, 900 + 900, false},
      {"6 nm beside the second leg, twice as fast: shrunk by at most 0.6", 0.1, 1.5, 2 * plannedKt,
       Airborne(), 0.5 * kLegNm, 1.5 * kLegNm, 0.5 * 900 * 0.6, false},
      {"36 nm beside the leg: off route, direct distance and time at ground speed", 0.6, 1.5, 300,
       Airborne(), offRouteNm, 1.5 * kLegNm, offRouteNm / 300 * 3600 + 480, true},
      {"beyond the last waypoint", 0, 2.3, 150, Airborne(FlightPhase::Approach), 0, 2 * kLegNm, 0,
       false},
      {"landed short of the end: nothing to go, the whole route flown",
       0,
       1.9,
       60,
       {FlightPhase::Landed, At(10, 5), At(10, 12), At(10, 41)},
       0.1 * kLegNm,
       2 * kLegNm,
       0,
       false},
  };
  for (const Case& c : cases) {
    FlightInfoCalculator calculator;
    calculator.SetPlan(EquatorPlan());
    // The last argument relies on the order of FlightPhase: phases before Takeoff count as on the
    // ground. The landed row is therefore sampled as airborne, and its expected zeros follow from
    // the phase alone.
    const SimTelemetry sample =
        Sample(At(10, 30), c.Lat, c.Lon, c.GroundSpeedKt, c.Engine.Phase < FlightPhase::Takeoff);

    // This question takes no phase, so the landed row still gets the 0.1 leg that remains by
    // position, while Compute reports 0 for the same sample.
    EXPECT_THAT(calculator.DistanceToDestination(sample),
                testing::Optional(testing::DoubleNear(c.ToGoNm, 1e-6)))
        << c.Name;
    const FlightInfo info = calculator.Compute(sample, c.Engine);

    EXPECT_THAT(info.DistanceToDestinationNm,
                testing::Optional(testing::DoubleNear(
                    c.Engine.Phase >= FlightPhase::Landed ? 0 : c.ToGoNm, 1e-6)))
        << c.Name;
    EXPECT_THAT(info.DistanceFromOriginNm, testing::Optional(testing::DoubleNear(c.FlownNm, 1e-6)))
        << c.Name;
    EXPECT_THAT(info.TimeToDestinationSeconds,
                testing::Optional(testing::DoubleNear(c.TimeToGoSeconds, 1e-3)))
        << c.Name;
    EXPECT_EQ(info.OffRoute, c.OffRoute) << c.Name;
  }
}

TEST(FlightInfoCalculator, EstimatesArrivalAndScheduleFromThePlan) {
  const double plannedKt = kLegNm / 0.25;
  FlightInfoCalculator calculator;
  calculator.SetPlan(EquatorPlan());

  // At the gate: the later of now and the scheduled take-off, plus the planned air time.
  FlightInfo info = calculator.Compute(Sample(At(10, 0), 0, 0, 0, true), AtGate());
  // Now is 10:00 and the scheduled take-off 10:10, so the later one counts: 10:10 plus 1800 s is
  // 10:40. Thirty minutes on, now is the later one and gives 11:00.
  EXPECT_EQ(info.EstimatedArrivalUtc, At(10, 40));
  EXPECT_EQ(info.ScheduleStatus, "onTime");
  EXPECT_EQ(info.ScheduleDeltaMinutes, 0);
  EXPECT_EQ(info.WindComponentKt, std::nullopt);  // on the ground
  info = calculator.Compute(Sample(At(10, 30), 0, 0, 0, true), AtGate());
  EXPECT_EQ(info.EstimatedArrivalUtc, At(11, 0));
  EXPECT_EQ(info.ScheduleStatus, "delayed");  // still at the gate 30 minutes after off-block
  EXPECT_EQ(info.ScheduleDeltaMinutes, 30);

  // Under way: now plus the time to go, against the scheduled landing.
  calculator.Reset();
  // Reset drops the progress made so far but keeps the plan. Half of the first leg takes 450 s and
  // the second 900 s, so 1350 s after 10:20 is 10:42:30, which is 2.5 minutes behind the landing
  // scheduled for 10:40.
  info = calculator.Compute(Sample(At(10, 20), 0, 0.5, plannedKt), Airborne());
  EXPECT_THAT(info.EstimatedArrivalUtc, Near(At(10, 42, 30)));
  EXPECT_EQ(info.ScheduleStatus, "onTime");
  EXPECT_EQ(info.ScheduleDeltaMinutes, 2.5);
  EXPECT_EQ(info.ElapsedSinceTakeoffSeconds, 8 * 60);
  EXPECT_EQ(info.ElapsedSinceOffBlockSeconds, 15 * 60);
  EXPECT_EQ(info.ActualOffBlockUtc, At(10, 5));
  EXPECT_EQ(info.ActualTakeoffUtc, At(10, 12));

  // Landed: the touchdown time; the flight time ends there.
  info = calculator.Compute(Sample(At(10, 45), 0, 2, 20, true),
                            {FlightPhase::TaxiIn, At(10, 5), At(10, 12), At(10, 41)});
  // The sample is from 10:45, yet arrival and flight time stop at the 10:41 touchdown: 29 minutes
  // since 10:12, and one minute behind the 10:40 schedule.
  EXPECT_EQ(info.EstimatedArrivalUtc, At(10, 41));
  EXPECT_EQ(info.TimeToDestinationSeconds, 0);
  EXPECT_EQ(info.ElapsedSinceTakeoffSeconds, 29 * 60);
  EXPECT_EQ(info.ScheduleDeltaMinutes, 1);
}

TEST(FlightInfoCalculator, ScheduleStatusAtTheEdges) {
  struct Case {
    const char* Name;
    std::optional<double> DepartedAfterSeconds;  // after ScheduledOut; none: still at the gate
    // Matters only for the rows still at the gate. Once off-block is known the delay is measured
    // from that moment, which is why 11:00 doesn't turn a 15-minute delay into an hour.
    DateTimeOffset Now;
    std::optional<std::string> Status;
    std::optional<double> Delta;
  };
  // The status is judged on the unrounded delay and only the shown figure is rounded to a tenth:
  // 902.4 s are 15.04 minutes, over the limit but shown as 15.0. 15 s are 0.25 minutes, which
  // becomes 0.2 and not 0.3.
  const Case cases[] = {
      {"exactly 15 minutes late is on time", 900, At(11, 0), "onTime", 15.0},
      {"just over 15 minutes is delayed, shown as 15.0", 902.4, At(11, 0), "delayed", 15.0},
      {"16 minutes early", -960, At(11, 0), "early", -16.0},
      {"exactly 15 minutes early is on time", -900, At(11, 0), "onTime", -15.0},
      {"halves of the tenth go to the even tenth", 15, At(11, 0), "onTime", 0.2},
      {"waiting at the gate before the schedule is never early", std::nullopt, At(9, 0), "onTime",
       0.0},
      {"waiting at the gate past the schedule", std::nullopt, At(10, 20), "delayed", 20.0},
  };
  for (const Case& c : cases) {
    FlightInfoCalculator calculator;
    calculator.SetPlan(EquatorPlan());
    PhaseMoments engine = AtGate();
    if (c.DepartedAfterSeconds) {
      engine = {FlightPhase::TaxiOut, Plus(At(10, 0), *c.DepartedAfterSeconds), std::nullopt,
                std::nullopt};
    }
    const FlightInfo info = calculator.Compute(Sample(c.Now, 0, 0, 10, true), engine);
    EXPECT_EQ(info.ScheduleStatus, c.Status) << c.Name;
    EXPECT_EQ(info.ScheduleDeltaMinutes, c.Delta) << c.Name;
  }

  // The landing schedule is still set here, but at the gate the delay is measured against
  // ScheduledOut, so without it there is neither a status nor a delta.
  sim::FlightPlan unscheduled = EquatorPlan();
  unscheduled.ScheduledOut.reset();
  FlightInfoCalculator calculator;
  calculator.SetPlan(unscheduled);
  const FlightInfo info = calculator.Compute(Sample(At(10, 0), 0, 0, 0, true), AtGate());
  EXPECT_EQ(info.ScheduleStatus, std::nullopt);
  EXPECT_EQ(info.ScheduleDeltaMinutes, std::nullopt);
}

TEST(FlightInfoCalculator, SmoothsTheArrivalButTakesBigJumpsAtOnce) {
  // Without planned times the time to go is the distance at ground speed plus 480 s.
  sim::FlightPlan plan = PlanOf({{"AAAA", 0, 0, 0, 0}, {"WPT", 0, 1, 0, 0}, {"CCCC", 0, 2, 0, 0}});
  const auto rawArrival = [](const DateTimeOffset& now, double toGoNm, double speedKt) {
    return Plus(now, toGoNm / speedKt * 3600 + 480);
  };
  const double toGoNm = 1.5 * kLegNm;
  FlightInfoCalculator calculator;
  calculator.SetPlan(plan);

  const DateTimeOffset t0 = At(10, 0);
  // The first sample has nothing to be smoothed against, so the raw estimate is taken as it is:
  // about 90 nm at 300 kt are 1081 s, plus 480 s.
  FlightInfo info = calculator.Compute(Sample(t0, 0, 0.5, 300), Airborne());
  const DateTimeOffset first = rawArrival(t0, toGoNm, 300);
  EXPECT_THAT(info.EstimatedArrivalUtc, Near(first));

  // The raw estimate moves by about ten minutes: after 60 s the estimate follows 1 - 1/e of it.
  const DateTimeOffset t1 = Plus(t0, 60);
  // Slowing from 300 to 200 kt adds about 540 s of flying and the clock has moved 60 s, so the raw
  // arrival lies some 600 s later. The smoothed one follows by about 380 s.
  const DateTimeOffset raw1 = rawArrival(t1, toGoNm, 200);
  info = calculator.Compute(Sample(t1, 0, 0.5, 200), Airborne());
  const double moved = SecondsBetween(first, raw1);
  // These bounds keep the check meaningful: the move has to be large enough to show the smoothing,
  // yet under 1800 s, from where the estimate would be replaced instead.
  ASSERT_GT(moved, 500);
  ASSERT_LT(moved, 1800);
  ASSERT_TRUE(info.EstimatedArrivalUtc);
  EXPECT_NEAR(SecondsBetween(first, *info.EstimatedArrivalUtc), moved * (1 - std::exp(-1.0)), 1e-3);
  // The time to go is taken from the smoothed arrival, not from the raw distance and speed, so the
  // two figures always add up for a reader.
  EXPECT_NEAR(*info.TimeToDestinationSeconds, SecondsBetween(t1, *info.EstimatedArrivalUtc), 1e-6);
  const DateTimeOffset smoothed = *info.EstimatedArrivalUtc;

  // The same simulator time again: nothing moves.
  info = calculator.Compute(Sample(t1, 0, 0.5, 250), Airborne());
  EXPECT_EQ(info.EstimatedArrivalUtc, smoothed);

  // A jump of more than 30 minutes replaces the estimate at once.
  const DateTimeOffset t2 = Plus(t1, 5);
  // Two legs at 120 kt take about 3600 s, plus 480 s. That puts the raw arrival some 2200 s behind
  // the smoothed one, past the limit of 1800 s.
  const DateTimeOffset raw2 = rawArrival(t2, 2 * kLegNm, 120);
  ASSERT_GT(SecondsBetween(smoothed, raw2), 1800);
  info = calculator.Compute(Sample(t2, 0, 0, 120), Airborne());
  EXPECT_THAT(info.EstimatedArrivalUtc, Near(raw2));

  // Simulator time going back starts the smoothing afresh.
  const DateTimeOffset t3 = Plus(t2, -30);
  // The new raw arrival is only about 750 s earlier than the last estimate, so the rule for big
  // jumps can't be what replaces it; the step back in time is.
  info = calculator.Compute(Sample(t3, 0, 0, 150), Airborne());
  EXPECT_THAT(info.EstimatedArrivalUtc, Near(rawArrival(t3, 2 * kLegNm, 150)));
}

TEST(FlightInfoCalculator, TheRouteSearchMovesOnlyForwardUntilReset) {
  // Out along the equator and back 12 nm north of it: the way back passes close to the way out.
  const sim::FlightPlan plan = PlanOf({{"AAAA", 0, 0, 0, 0},
                                  {"B", 0, 1, 0, 0},
                                  {"C", 0, 2, 0, 0},
                                  {"D", 0.2, 2, 0, 0},
                                  {"EEEE", 0.2, 0, 0, 0}});
  const double totalNm = 2 * kLegNm + Nm(0, 2, 0.2, 2) + Nm(0.2, 2, 0.2, 0);
  const SimTelemetry outbound = Sample(At(10, 0), 0, 0.2, 300);
  // About 9 nm from the way out and 3 nm from the way back. The nearest leg of the whole route is
  // therefore the last one, which would be wrong for an aircraft still outbound.
  const SimTelemetry between = Sample(At(10, 1), 0.15, 0.5, 300);  // nearer the way back

  FlightInfoCalculator calculator;
  calculator.SetPlan(plan);
  // This call settles the search on the first leg. Without it the next sample would be matched
  // against the whole route, as it is after Reset below.
  calculator.Compute(outbound, Airborne());
  const double onTheWayOut = totalNm - 0.5 * kLegNm;
  EXPECT_NEAR(*calculator.Compute(between, Airborne()).DistanceToDestinationNm, onTheWayOut, 1e-6);

  calculator.Reset();
  const double onTheWayBack = *calculator.Compute(between, Airborne()).DistanceToDestinationNm;
  // Half a degree at 0.2 degrees north is only nearly half of an equator leg, hence the tolerance
  // of 0.5 nm.
  EXPECT_NEAR(onTheWayBack, 0.5 * kLegNm, 0.5);

  // Asking for the distance without computing doesn't move the search on.
  FlightInfoCalculator asked;
  asked.SetPlan(plan);
  // The question alone gives the right distance for the outbound sample but leaves no trace: the
  // following Compute still starts from the whole route and lands on the way back.
  EXPECT_NEAR(*asked.DistanceToDestination(outbound), totalNm - 0.2 * kLegNm, 1e-6);
  EXPECT_NEAR(*asked.Compute(between, Airborne()).DistanceToDestinationNm, onTheWayBack, 1e-9);

  // A new plan starts the search afresh too.
  FlightInfoCalculator replanned;
  replanned.SetPlan(plan);
  replanned.Compute(outbound, Airborne());
  // Handing over the very same plan counts as a new one, so the search doesn't remember the
  // outbound sample.
  replanned.SetPlan(plan);
  EXPECT_NEAR(*replanned.Compute(between, Airborne()).DistanceToDestinationNm, onTheWayBack, 1e-9);
}

TEST(FlightInfoCalculator, OvershootingATurnMovesOnToTheNextLeg) {
  // East along the equator, then north. Just past the turn and a little south, both legs are
  // equally near (their common waypoint); the search keeps the first, and the overshoot then
  // moves on to the second, whose planned time is scaled.
  sim::FlightPlan plan =
      PlanOf({{"AAAA", 0, 0, 0, 0}, {"TURN", 0, 1, 900, 0}, {"CCCC", 1, 1, 1800, 0}});
  FlightInfoCalculator calculator;
  calculator.SetPlan(plan);
  // Twice the planned speed asks for a factor of 0.5, which the lower limit raises to 0.6. The
  // second leg then takes 900 * 0.6 = 540 s; had the search stayed on the finished first leg, it
  // would count unscaled with 900 s.
  const double twiceThePlannedKt = 2 * kLegNm / 0.25;
  const FlightInfo info =
      calculator.Compute(Sample(At(10, 0), -0.02, 1.1, twiceThePlannedKt), Airborne());
  EXPECT_THAT(info.TimeToDestinationSeconds,
              testing::Optional(testing::DoubleNear(900 * 0.6, 1e-3)));
  EXPECT_THAT(info.DistanceToDestinationNm,
              testing::Optional(testing::DoubleNear(Nm(0, 1, 1, 1), 1e-6)));
  EXPECT_FALSE(info.OffRoute);
}

TEST(FlightInfoCalculator, ARouteWithoutLegsCountsTheDirectDistance) {
  // A round trip planned without fixes is the origin point alone.
  FlightInfoCalculator calculator;
  // The single waypoint serves as both origin and destination, since PlanOf reads them from the
  // two ends of the route.
  calculator.SetPlan(PlanOf({{"EPGD", 54, 18, 0, 0}}));
  const FlightInfo info = calculator.Compute(Sample(At(10, 0), 54, 19, 300), Airborne());
  // One degree of longitude at 54 north is about 35 nm, which at 300 kt takes some 424 s before
  // the 480 s are added.
  EXPECT_THAT(info.DistanceToDestinationNm,
              testing::Optional(testing::DoubleNear(Nm(54, 19, 54, 18), 1e-9)));
  EXPECT_EQ(info.DistanceFromOriginNm, 0);
  EXPECT_THAT(info.TimeToDestinationSeconds,
              testing::Optional(testing::DoubleNear(Nm(54, 19, 54, 18) / 300 * 3600 + 480, 1e-6)));
  // The aircraft is some 35 nm from the only point of the route, but without legs there is no line
  // to stray from.
  EXPECT_FALSE(info.OffRoute);
}

TEST(FlightInfoCalculator, WithoutAPlanGivesOnlyWhatThePositionAndEngineTell) {
  FlightInfoCalculator calculator;
  // The position lies on the meridian of the Qibla point, so its true bearing is due south.
  // Heading and track are opposite on purpose: the bearing has to use the heading (180 - 270 gives
  // 270) and the wind the track. Swapping them would give 90 and +20.
  SimTelemetry sample = Sample(At(10, 30), 30, 39.8262, 400);
  sample.HeadingTrue = 270;
  sample.TrackTrue = 90;
  sample.WindDirectionDeg = 90;
  sample.WindSpeedKt = 20;

  FlightInfo info = calculator.Compute(sample, Airborne());
  FlightInfo expected;
  expected.ElapsedSinceTakeoffSeconds = 18 * 60;
  expected.ElapsedSinceOffBlockSeconds = 25 * 60;
  expected.ActualOffBlockUtc = At(10, 5);
  expected.ActualTakeoffUtc = At(10, 12);
  expected.WindComponentKt = -20;          // straight on the nose
  expected.QiblaRelativeBearingDeg = 270;  // due south, seen from a nose pointing west
  expected.QiblaDistanceKm = Geo::DistanceKm(30, 39.8262, 21.4225, 39.8262);
  // The bearing is first checked with a tolerance and then set to the exact value, so the
  // comparison of the whole struct doesn't fail on a rounding error in this one member.
  EXPECT_NEAR(info.QiblaRelativeBearingDeg, 270, 1e-9);
  info.QiblaRelativeBearingDeg = 270;
  EXPECT_EQ(info, expected) << info;

  // A known landing gives the arrival and a time to go of zero even without a plan. Distances and
  // schedule need the plan and stay empty.
  info = calculator.Compute(sample, {FlightPhase::Arrived, At(10, 5), At(10, 12), At(11, 2)});
  EXPECT_EQ(info.TimeToDestinationSeconds, 0);
  EXPECT_EQ(info.EstimatedArrivalUtc, At(11, 2));
  EXPECT_EQ(info.DistanceToDestinationNm, std::nullopt);
  EXPECT_EQ(info.ScheduleStatus, std::nullopt);
}

TEST(FlightInfoCalculator, WindComponentAlongTheTrack) {
  struct Case {
    double WindFromDeg;
    double Expected;
  };
  // The direction says where the wind blows from, and a headwind is negative. On a track of 40,
  // wind from 40 costs the full 25 kt, from 220 it adds them, from 130 it is square to the track,
  // and from 85 it costs 25 * cos 45, about 17.7 kt.
  const Case cases[] = {{40, -25}, {220, 25}, {130, 0}, {85, -25 * std::cos(std::numbers::pi / 4)}};
  FlightInfoCalculator calculator;
  for (const Case& c : cases) {
    SimTelemetry sample = Sample(At(10, 0), 10, 10, 300);
    sample.TrackTrue = 40;
    sample.WindDirectionDeg = c.WindFromDeg;
    sample.WindSpeedKt = 25;
    EXPECT_THAT(calculator.Compute(sample, Airborne()).WindComponentKt,
                testing::Optional(testing::DoubleNear(c.Expected, 1e-9)))
        << c.WindFromDeg;
  }
}

// Time zones: London and Paris side by side along the prime meridian, and a tz database that
// knows both with their daylight-saving rules.
std::shared_ptr<const registry::TimeZoneData> ZoneData() {
  using registry::test::Box;
  using registry::test::MakeTzif;
  // The type list holds standard time only; the daylight-saving time and its dates stand in the
  // footer, written as a POSIX TZ rule.
  const auto ruled = [](std::int32_t stdSeconds, const char* stdName, const char* footer) {
    registry::test::TzifContent zoneFile;
    zoneFile.Types = {{stdSeconds, false, stdName}};
    zoneFile.Footer = footer;
    return MakeTzif(zoneFile);
  };
  // A box is given as west, south, east, north. The two share the prime meridian as their border
  // between 48 and 51 north, which the lookups at 50 north rely on.
  std::istringstream boundaries(registry::BoundaryWriter::Write(
      "test", 10000,
      {{"Europe/London", {Box(-5, 48, 0, 55)}}, {"Europe/Paris", {Box(0, 42, 8, 51)}}}));
  // Both October rules fall on the same instant: 03:00 summer time in Paris and the default 02:00
  // in London are each 01:00 UTC.
  std::istringstream bundle(registry::TzBundle::Encode(
      "test", {{"Europe/Paris", ruled(3600, "CET", "CET-1CEST,M3.5.0,M10.5.0/3")},
               {"Europe/London", ruled(0, "GMT", "GMT0BST,M3.5.0/1,M10.5.0")}}));
  return std::make_shared<const registry::TimeZoneData>(
      registry::TimeZoneBoundaries::Read(boundaries), registry::TzDatabase::Read(bundle));
}

/// London to Paris on the night the clocks go back (01:00 UTC), landing after the change.
sim::FlightPlan NightPlan() {
  sim::FlightPlan plan = PlanOf({{"EGLL", 51.47, -0.45, 0, 0}, {"LFPG", 49.01, 2.55, 1800, 0}});
  const auto night = [](int hour, int minute) {
    return DateTimeOffset::FromParts(2031, 10, 26, hour, minute, 0);
  };
  plan.ScheduledOut = night(0, 40);
  plan.ScheduledOff = night(0, 50);
  plan.ScheduledOn = night(1, 20);
  plan.ScheduledIn = night(1, 30);
  plan.PlannedAirSeconds = 1800;
  return plan;
}

TEST(FlightInfoCalculator, TimeZonesOfTheAirportsAndThePosition) {
  // Half an hour before the clocks change, so both airports are still on summer time.
  const DateTimeOffset now = DateTimeOffset::FromParts(2031, 10, 26, 0, 30, 0);
  FlightInfoCalculator calculator;
  calculator.SetPlan(NightPlan());

  // Without zone data: the offsets the plan states, no zone names.
  FlightInfo info = calculator.Compute(Sample(now, 51.47, -0.45, 0, true), AtGate());
  EXPECT_EQ(info.OriginUtcOffsetMinutes, 60);
  EXPECT_EQ(info.DestinationUtcOffsetMinutes, 120);
  EXPECT_EQ(info.ArrivalUtcOffsetMinutes, 120);
  EXPECT_EQ(info.PositionUtcOffsetMinutes, std::nullopt);
  EXPECT_EQ(info.OriginTimeZone, std::nullopt);
  EXPECT_EQ(info.PositionTimeZone, std::nullopt);

  calculator.SetTimeZoneData(ZoneData());
  info = calculator.Compute(Sample(now, 51.47, -0.45, 0, true), AtGate());
  EXPECT_EQ(info.OriginTimeZone, "Europe/London");
  EXPECT_EQ(info.DestinationTimeZone, "Europe/Paris");
  EXPECT_EQ(info.PositionTimeZone, "Europe/London");
  EXPECT_EQ(info.OriginUtcOffsetMinutes, 60);
  EXPECT_EQ(info.DestinationUtcOffsetMinutes, 120);
  // The later of 00:30 and the scheduled take-off at 00:50, plus 1800 s of flight, is 01:20 UTC.
  // That is past the change, so the arrival offset differs from the destination's current one.
  EXPECT_EQ(info.EstimatedArrivalUtc, DateTimeOffset::FromParts(2031, 10, 26, 1, 20, 0));
  EXPECT_EQ(info.ArrivalUtcOffsetMinutes, 60);  // Paris is back on winter time by then
  EXPECT_EQ(info.PositionUtcOffsetMinutes, 60);

  // The position zone is looked up again only 2 km from the last lookup, even across a border.
  info = calculator.Compute(Sample(now, 50, -0.005, 300), Airborne());
  EXPECT_EQ(info.PositionTimeZone, "Europe/London");
  info = calculator.Compute(Sample(now, 50, 0.01, 300), Airborne());
  EXPECT_EQ(info.PositionTimeZone, "Europe/London");
  info = calculator.Compute(Sample(now, 50, 0.03, 300), Airborne());
  EXPECT_EQ(info.PositionTimeZone, "Europe/Paris");
  EXPECT_EQ(info.PositionUtcOffsetMinutes, 120);
  // Reset forgets the lookup.
  info = calculator.Compute(Sample(now, 50, 0.01, 300), Airborne());
  EXPECT_EQ(info.PositionTimeZone, "Europe/Paris");
  calculator.Reset();
  info = calculator.Compute(Sample(now, 50, -0.005, 300), Airborne());
  EXPECT_EQ(info.PositionTimeZone, "Europe/London");

  // Clearing the zone data falls back to the plan again.
  calculator.SetTimeZoneData(nullptr);
  info = calculator.Compute(Sample(now, 50, -0.005, 300), Airborne());
  EXPECT_EQ(info.DestinationTimeZone, std::nullopt);
  EXPECT_EQ(info.DestinationUtcOffsetMinutes, 120);
}

TEST(FlightInfoCalculator, AnAirportNearABorderTakesTheZoneThatAgreesWithThePlan) {
  // The airport lies just inside Paris, but the plan says it keeps London's time; zones within
  // 8 km count. Without schedule the clock's day decides.
  sim::FlightPlan plan = PlanOf({{"EGLL", 51.47, -0.45, 0, 0}, {"LFXX", 50.5, 0.05, 1800, 0}});
  plan.Destination.UtcOffsetMinutes = 60;
  // The day decides the match. In July London keeps 60 minutes and Paris 120, so the planned 60
  // points to London. On a winter day Paris would keep 60 and be chosen instead.
  test::ManualClock clock(DateTimeOffset::FromParts(2031, 7, 1, 12, 0, 0));
  FlightInfoCalculator calculator(clock);
  calculator.SetTimeZoneData(ZoneData());
  calculator.SetPlan(plan);
  const FlightInfo info = calculator.Compute(Sample(At(12, 0), 51.47, -0.45, 0, true), AtGate());
  // The airport is about 3.5 km east of the border, well within the 8 km in which a neighbouring
  // zone may be chosen.
  EXPECT_EQ(info.DestinationTimeZone, "Europe/London");
  EXPECT_EQ(info.OriginTimeZone, "Europe/London");
}

TEST(FlightInfo, PrintsEveryMemberAndCountsNotANumberAsEqual) {
  FlightInfo a;
  a.DistanceToDestinationNm = std::nan("");
  a.ScheduleStatus = "onTime";
  FlightInfo b = a;
  // An ordinary comparison of doubles would make a struct holding a NaN unequal even to its own
  // copy.
  EXPECT_EQ(a, b);
  b.OffRoute = true;
  EXPECT_NE(a, b);
  std::ostringstream text;
  text << a;
  EXPECT_THAT(text.str(), testing::StartsWith("FlightInfo { DistanceToDestinationNm = "));
  EXPECT_THAT(text.str(), testing::HasSubstr(", ScheduleStatus = onTime, "));
  EXPECT_THAT(text.str(), testing::EndsWith(", OffRoute = False }"));
}

}  // namespace
}  // namespace aislewing::flight
