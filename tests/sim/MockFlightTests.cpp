/*
 * Flies the built-in scenario with MockFlight and reads the result through Telemetry, which does
 * not move time. Tests move it with Update for a single slice, Advance for a longer stretch or
 * JumpTo for a named step, and many of the numbers depend on the seconds passed so far. The last
 * tests leave the flight aside and examine the path geometry: BuildLegs, SmoothRoute and Leg.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/Geo.hpp"
#include "sim/MockFlight.hpp"

namespace aislewing::sim {
namespace {

// Midnight divides evenly into days; a fixed day lets the flight clock be compared with exact
// times.
const std::int32_t kStartDay = static_cast<std::int32_t>(
    DateTimeOffset::FromParts(2024, 6, 1, 0, 0, 0).Ticks / DateTimeOffset::TicksPerDay);

DateTimeOffset OnStartDay(int hour, int minute, int second) {
  return DateTimeOffset::FromParts(2024, 6, 1, hour, minute, second);
}

double Km(const LatLon& a, const LatLon& b) {
  return Geo::DistanceKm(a.Lat, a.Lon, b.Lat, b.Lon);
}

LatLon Position(const SimTelemetry& sample) {
  return {sample.Lat, sample.Lon};
}

MockFlight BuiltInFlight() {
  return MockFlight(MockScenario::BuiltIn(), kStartDay);
}

TEST(MockFlight, FirstSampleIsColdAndDarkAtTheOriginStand) {
  const MockFlight flight = BuiltInFlight();
  const SimTelemetry sample = flight.Telemetry(false, 1);
  EXPECT_EQ(flight.Step(), MockStep::ColdAndDark);
  // Off-block at 08:40 less the ground steps: 300 + 120 + 1500 + 180 = 2100 s, or 35 minutes.
  EXPECT_EQ(sample.SimTimeUtc, OnStartDay(8, 5, 0));
  EXPECT_TRUE(sample.OnGround);
  EXPECT_FALSE(sample.BatteryMaster);
  EXPECT_FALSE(sample.SeatbeltsSwitch);
  EXPECT_FALSE(sample.NoSmokingSwitch);
  EXPECT_EQ(sample.MainBusVolts, 0);
  EXPECT_EQ(*sample.EngineCombustion, (std::vector<bool>{false, false}));
  EXPECT_EQ(*sample.DoorsOpen, (std::vector<double>{0, 0, 0, 0}));
  // The air cools by 1.98 degrees per 1000 ft: at 489 ft this is 15 - 0.968 + 4, about 18.03.
  EXPECT_DOUBLE_EQ(sample.OutsideTempC, 15 - 1.98 * 0.489 + 4);
  EXPECT_EQ(sample.AltFt, 489);
  EXPECT_EQ(sample.AglFt, 0);
  EXPECT_EQ(sample.WindDirectionDeg, 240);
  EXPECT_EQ(sample.WindSpeedKt, 6);
  EXPECT_FALSE(sample.GearHandleDown.has_value());
  EXPECT_TRUE(sample.LVars->empty());
  const LatLon origin{54.3776, 18.4662};
  EXPECT_NEAR(Km(Position(sample), origin), 0.6, 1e-6) << "the stand lies 600 m away";
}

TEST(MockFlight, GroundStepsFollowTheScheduleToOffBlock) {
  MockFlight flight = BuiltInFlight();
  flight.Advance(300);
  EXPECT_EQ(flight.Step(), MockStep::Powered);
  EXPECT_FALSE(flight.Telemetry(false, 1).BatteryMaster) << "the switches follow one slice later";
  flight.Update(0.5);
  SimTelemetry sample = flight.Telemetry(false, 1);
  EXPECT_TRUE(sample.BatteryMaster);
  EXPECT_TRUE(sample.NoSmokingSwitch);
  EXPECT_EQ(sample.MainBusVolts, 28);

  // With the 300 and 0.5 s before, this reaches 420 s, where boarding starts.
  flight.Advance(119.5);
  EXPECT_EQ(flight.Step(), MockStep::Boarding);
  // The door is read 7.5 s and then 8.5 s into boarding, on either side of its 8 s swing.
  flight.Advance(7.5);
  EXPECT_LT((*flight.Telemetry(false, 1).DoorsOpen)[0], 1);
  flight.Advance(1);
  EXPECT_EQ((*flight.Telemetry(false, 1).DoorsOpen)[0], 1) << "a full swing takes 8 s";

  // 300 + 0.5 + 119.5 + 7.5 + 1 = 428.5 s have passed, so this lands on 1920 s, the end of 1500 s
  // of boarding. Changing an earlier wait means changing this number.
  flight.Advance(1920 - 428.5);
  EXPECT_EQ(flight.Step(), MockStep::DoorsClosed);
  flight.Advance(180);
  EXPECT_EQ(flight.Step(), MockStep::Pushback);
  EXPECT_EQ(flight.FlightClock(), OnStartDay(8, 40, 0));
  sample = flight.Telemetry(false, 1);
  EXPECT_TRUE(sample.SeatbeltsSwitch);
  EXPECT_EQ((*sample.DoorsOpen)[0], 0);
}

TEST(MockFlight, FliesFromStandToStand) {
  MockFlight flight = BuiltInFlight();
  const LatLon origin{54.3776, 18.4662};
  const LatLon destination{52.3086, 4.7639};
  const double directKm = Km(origin, destination);

  std::vector<MockStep> steps{flight.Step()};
  double lastCruiseDistance = -1;
  bool sawPushbackBackwards = false;
  bool sawSeatbeltsOffAloft = false;
  // 40,000 half-second slices are about 5.5 hours. The limit makes a flight that does not park
  // fail at the step comparison instead of looping forever.
  for (int i = 0; i < 40'000 && flight.Step() != MockStep::Parked; ++i) {
    flight.Update(0.5);
    const SimTelemetry sample = flight.Telemetry(false, 1);
    if (flight.Step() != steps.back()) steps.push_back(flight.Step());
    // A negative forward speed means rolling backwards. One such sample is enough, as the aircraft
    // need not move during the whole step.
    if (flight.Step() == MockStep::Pushback && sample.BodyVelocityZFps < 0) {
      sawPushbackBackwards = true;
    }
    if (flight.Step() == MockStep::Cruise) {
      EXPECT_FALSE(sample.OnGround);
      EXPECT_EQ(sample.AltFt, 36000);
      if (!sample.SeatbeltsSwitch) sawSeatbeltsOffAloft = true;
      const double flown = Km(origin, Position(sample));
      // Strictly growing, so a stalled or doubled sample fails as well; the start value of -1 lets
      // the first one pass.
      EXPECT_GT(flown, lastCruiseDistance) << "moving away from the origin";
      lastCruiseDistance = flown;
      // On the great circle the two parts add up to the direct distance; the excess measures how
      // far the position strays from it.
      EXPECT_LT(flown + Km(Position(sample), destination) - directKm, 3)
          << "on the great circle between the airports";
    }
  }

  std::vector<MockStep> expected;
  // Needs consecutive enum values in flight order with Parked last. A step that is skipped,
  // repeated or out of order makes the lists differ.
  for (int s = 0; s <= static_cast<int>(MockStep::Parked); ++s) {
    expected.push_back(static_cast<MockStep>(s));
  }
  EXPECT_EQ(steps, expected);
  EXPECT_TRUE(sawPushbackBackwards);
  EXPECT_TRUE(sawSeatbeltsOffAloft);

  const auto& legs = flight.FlightLegs();
  // Leg 4 ends at the arrival stand, 600 m from the airport's reference point.
  const LatLon arrivalStand = legs[4].Points.back();
  SimTelemetry parked = flight.Telemetry(false, 1);
  EXPECT_NEAR(Km(Position(parked), destination), 0.6, 1e-3);
  EXPECT_LT(Km(Position(parked), arrivalStand), 1e-6);
  EXPECT_EQ(parked.AltFt, -11);
  // Engines still run on arrival. The waits below add up to 60 s for engines off, 70 s for the
  // seatbelt sign and 128 s for the door.
  EXPECT_EQ(*parked.EngineCombustion, (std::vector<bool>{true, true}));
  EXPECT_TRUE(parked.SeatbeltsSwitch);

  flight.Advance(60);
  parked = flight.Telemetry(false, 1);
  EXPECT_EQ(*parked.EngineCombustion, (std::vector<bool>{false, false}));
  flight.Advance(10);
  EXPECT_FALSE(flight.Telemetry(false, 1).SeatbeltsSwitch);
  flight.Advance(58);
  parked = flight.Telemetry(false, 1);
  EXPECT_EQ((*parked.DoorsOpen)[0], 1) << "door opens from 120 s and swings in 8 s";
  EXPECT_LT(Km(Position(parked), arrivalStand), 1e-6) << "parked means staying put";
}

TEST(MockFlight, ClimbSampleDerivesSpeedsAndAttitude) {
  MockFlight flight = BuiltInFlight();
  flight.JumpTo(MockStep::Climb);
  flight.Advance(60);
  // Pause and rate are handed in by the caller and come back in the sample.
  const SimTelemetry sample = flight.Telemetry(true, 4);
  ASSERT_EQ(flight.Step(), MockStep::Climb);
  EXPECT_TRUE(sample.Paused);
  EXPECT_EQ(sample.SimRate, 4);
  EXPECT_FALSE(sample.OnGround);
  EXPECT_GT(sample.VerticalSpeedFpm, 0);
  // True airspeed exceeds indicated by 2 % per 1000 ft: at 10,000 ft the divisor is 1.2, so 240 kt
  // true reads 200 kt.
  EXPECT_DOUBLE_EQ(sample.IndicatedAirspeedKt,
                   sample.TrueAirspeedKt / (sample.AltFt * 0.00002 + 1));
  // Knots to feet per second: 250 kt is about 422 ft/s.
  EXPECT_DOUBLE_EQ(sample.BodyVelocityZFps, sample.GroundSpeedKt * 1.68781);
  // The nose is at 12 degrees until 1500 ft above the origin's 489 ft, then at 7.
  EXPECT_EQ(sample.PitchDeg, sample.AltFt - 489 < 1500 ? 12 : 7);
  EXPECT_EQ(sample.AglFt, sample.AltFt - 489);
}

TEST(MockFlight, JumpRunsForwardOrStartsOver) {
  MockFlight flight = BuiltInFlight();
  flight.JumpTo(MockStep::Cruise);
  EXPECT_EQ(flight.Step(), MockStep::Cruise);
  EXPECT_EQ(flight.Telemetry(false, 1).AltFt, 36000);

  // Boarding lies behind Cruise, and time does not run backwards, so the flight restarts from
  // 08:05 and runs forward 420 s.
  flight.JumpTo(MockStep::Boarding);
  EXPECT_EQ(flight.Step(), MockStep::Boarding);
  EXPECT_EQ(flight.FlightClock(), OnStartDay(8, 12, 0)) << "clock start + 420 s";

  flight.JumpTo(MockStep::Boarding);
  EXPECT_EQ(flight.FlightClock(), OnStartDay(8, 12, 0)) << "the same step starts over";

  // The first jump goes back to the start, each later one a single step forward.
  for (int s = 0; s <= static_cast<int>(MockStep::Parked); ++s) {
    const auto step = static_cast<MockStep>(s);
    flight.JumpTo(step);
    EXPECT_EQ(flight.Step(), step);
  }
}

TEST(MockFlight, PathPointsNearTheAirportsAreIgnored) {
  MockScenario withPath = *MockScenario::BuiltIn();
  // The airports themselves, with one point about 5 km from the origin and one about 2.5 km from
  // the destination. All are dropped, leaving the same two-point leg as without a path.
  withPath.Path = std::make_shared<const MockScenario::PathList>(
      MockScenario::PathList{{54.3776, 18.4662}, {54.40, 18.40}, {52.31, 4.80}, {52.3086, 4.7639}});
  const auto legs = MockFlight::BuildLegs(withPath);
  const auto plain = MockFlight::BuildLegs(*MockScenario::BuiltIn());
  EXPECT_EQ(legs[2].Points, plain[2].Points);
  EXPECT_EQ(legs[2].Points.size(), 2u);
}

TEST(MockFlight, SmoothRouteTurnsCornersIntoArcs) {
  const LatLon start{0, 0};
  const LatLon corner = Geo::Destination(0, 0, 90, 100);
  struct Case {
    double TurnDeg;
    std::size_t Points;
  };
  // Start, the arc's first point, its chords (one per started 3 degrees), end.
  const Case cases[] = {{0.5, 3}, {90, 1 + 1 + 30 + 1}, {179, 1 + 1 + 50 + 1}};
  for (const auto& c : cases) {
    // The first stretch runs at bearing 90, so adding the turn gives the bearing out of the
    // corner.
    const LatLon end = Geo::Destination(corner.Lat, corner.Lon, 90 + c.TurnDeg, 100);
    const auto points = MockFlight::SmoothRoute({start, corner, end});
    EXPECT_EQ(points.size(), c.Points) << c.TurnDeg;
    EXPECT_EQ(points.front(), start);
    EXPECT_EQ(points.back(), end);
  }
  const LatLon end = Geo::Destination(corner.Lat, corner.Lon, 180, 100);
  const auto arc = MockFlight::SmoothRoute({start, corner, end});
  // An arc starts radius * tan(turn / 2) before its corner; for 90 degrees that is 3 * 1 km.
  EXPECT_NEAR(Km(arc[1], corner), 3, 1e-6) << "a 3 km radius starts 3 km before a right angle";
  EXPECT_NEAR(Km(arc[arc.size() - 2], corner), 3, 0.01);
}

TEST(MockFlight, LegPositionStaysOnThePath) {
  // One degree east along the equator, then one degree north.
  const MockFlight::Leg leg({{0, 0}, {0, 1}, {1, 1}});
  const auto first = leg.PositionAt(0);
  EXPECT_EQ(first.Point, (LatLon{0, 0}));
  EXPECT_NEAR(first.Heading, 90, 1e-9);
  // Past its end the leg holds the last point and heading instead of extrapolating.
  const auto beyond = leg.PositionAt(leg.LengthKm + 50);
  EXPECT_NEAR(beyond.Point.Lat, 1, 1e-9);
  EXPECT_NEAR(beyond.Point.Lon, 1, 1e-9);
  EXPECT_NEAR(beyond.Heading, leg.EndBearing, 1e-9);
  const auto corner = leg.PositionAt(leg.CumulativeKm[1]);
  EXPECT_NEAR(corner.Point.Lon, 1, 1e-9);
  EXPECT_NEAR(corner.Heading, 0, 1e-6) << "an exact hit starts the next segment";
}

}  // namespace
}  // namespace aislewing::sim
