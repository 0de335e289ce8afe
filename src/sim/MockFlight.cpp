/*
 * Flies one scripted flight by cutting simulated time into slices and moving a single aircraft
 * along five path legs, built once from the scenario. Advance and JumpTo feed slices to Update,
 * which runs the current step and enters the next one when a time, speed, height or leg condition
 * holds. Step and leg are separate states: legIndex_ and legKm_ say where the aircraft is, step_
 * says how it behaves, and several steps wait for a certain leg. Telemetry changes nothing and
 * builds a sample from what the last Update left.
 */
#include "sim/MockFlight.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace aislewing::sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kFpsPerKt = 1.68781;
// At this rate a door needs 8 seconds between closed (0) and fully open (1).
constexpr double kDoorRatePerSecond = 0.125;
constexpr int kJumpLimit = 200'000;

double Radians(double degrees) {
  return degrees * kPi / 180;
}

LatLon Dest(const LatLon& from, double bearing, double km) {
  return Geo::Destination(from.Lat, from.Lon, bearing, km);
}
double Distance(const LatLon& a, const LatLon& b) {
  return Geo::DistanceKm(a.Lat, a.Lon, b.Lat, b.Lon);
}
double Bearing(const LatLon& a, const LatLon& b) {
  return Geo::BearingDeg(a.Lat, a.Lon, b.Lat, b.Lon);
}

// Returns the target itself once this slice can reach it, so a speed never overshoots and tests
// such as groundSpeedKt_ == 0 can rely on an exact value: 0.4 towards 0 at rate 1 and dt 0.5 gives
// 0, not -0.1.
double MoveTowards(double value, double target, double rate, double dt) {
  if (rate * dt >= std::abs(target - value)) return target;
  return value + rate * dt * (target > value ? 1.0 : -1.0);
}

bool IsAirborne(MockStep step) {
  return step == MockStep::Climb || step == MockStep::Cruise || step == MockStep::Descent ||
         step == MockStep::Approach;
}

}  // namespace

MockFlight::Leg::Leg(std::vector<LatLon> points) : Points(std::move(points)) {
  CumulativeKm.reserve(Points.size());
  double total = 0;
  for (std::size_t i = 0; i < Points.size(); ++i) {
    if (i > 0) total += Distance(Points[i - 1], Points[i]);
    CumulativeKm.push_back(total);
  }
  LengthKm = total;
  const std::size_t n = Points.size();
  StartBearing = Bearing(Points[0], Points[1]);
  // The bearing of a great circle changes along the way, so the final course is found by looking
  // back from the last point and turning round.
  EndBearing = Geo::Normalize360(Bearing(Points[n - 1], Points[n - 2]) + 180);
}

MockFlight::Leg::Position MockFlight::Leg::PositionAt(double km) const {
  const double a = std::clamp(km, 0.0, LengthKm);
  // The segment that holds `a`: an exact hit starts its segment, otherwise the last point below.
  const auto found = std::lower_bound(CumulativeKm.begin(), CumulativeKm.end(), a);
  // With points at 0, 10 and 25 km, 12 finds the entry 25 and steps back to index 1, so t is 2/15.
  // The full 25 hits the last point, which starts no segment; the clamp then gives index 1 with t
  // = 1.
  auto index = static_cast<std::ptrdiff_t>(found - CumulativeKm.begin());
  if (found == CumulativeKm.end() || *found != a) --index;
  index = std::clamp<std::ptrdiff_t>(index, 0, static_cast<std::ptrdiff_t>(Points.size()) - 2);
  const auto i = static_cast<std::size_t>(index);
  const double segment = CumulativeKm[i + 1] - CumulativeKm[i];
  const double t = segment > 0 ? (a - CumulativeKm[i]) / segment : 0;
  const LatLon& from = Points[i];
  const LatLon& to = Points[i + 1];
  const LatLon point = Geo::Intermediate(from.Lat, from.Lon, to.Lat, to.Lon, t);
  // Close to the segment's end the two points nearly coincide and a bearing between them means
  // nothing, so the course is taken backwards from the end point.
  const double heading =
      t < 0.999 ? Bearing(point, to) : Geo::Normalize360(Bearing(to, from) + 180);
  return {point, heading};
}

// The initialisers of legs_ and engines_ read scenario_, so it must stay declared before them.
// There is at least one engine slot because Pushback writes engines_[0].
MockFlight::MockFlight(std::shared_ptr<const MockScenario> scenario, std::int32_t startDay)
    : scenario_(std::move(scenario)),
      legs_(BuildLegs(*scenario_)),
      engines_(static_cast<std::size_t>(std::max(1, scenario_->Aircraft.Engines)), false) {
  const double beforeOffBlockSeconds = scenario_->ColdDarkSeconds + scenario_->PoweredSeconds +
                                       scenario_->BoardingSeconds + scenario_->DoorsClosedSeconds;
  // In the built-in scenario the steps before pushback last 300 + 120 + 1500 + 180 = 2100 seconds,
  // so an off-block time of 08:40 starts the clock at 08:05.
  clockStart_ = DateTimeOffset{
      startDay * DateTimeOffset::TicksPerDay + scenario_->ScheduledOffBlockUtc.count() -
          std::llround(beforeOffBlockSeconds * DateTimeOffset::TicksPerSecond),
      0};
  Reset();
}

MockFlight::Legs MockFlight::BuildLegs(const MockScenario& scenario) {
  const LatLon origin{scenario.Origin.Lat, scenario.Origin.Lon};
  const LatLon destination{scenario.Destination.Lat, scenario.Destination.Lon};

  std::vector<LatLon> route;
  if (scenario.Path) {
    for (const auto& point : *scenario.Path) {
      // The runway points lie up to 1.5 km from the reference point, so a route point near an
      // airport could make the path double back. When no point is left, the courses below run
      // directly between the airports.
      if (Distance(point, origin) > 8 && Distance(point, destination) > 8) route.push_back(point);
    }
  }
  const LatLon first = route.empty() ? destination : route.front();
  const LatLon last = route.empty() ? origin : route.back();
  const double outbound = Bearing(origin, first);
  const double inbound = Geo::Normalize360(Bearing(destination, last) + 180);

  const LatLon originStand = Dest(origin, outbound + scenario.Origin.StandOffsetBearing, 0.6);
  // With an outbound course of 270 and an offset of 90 the stand lies at bearing 0 and the nose
  // points to 180, back at the reference point. Pushback then moves away from it, tail first.
  const double standHeading = std::isnan(scenario.Origin.StandHeading)
                                  ? Geo::Normalize360(outbound - scenario.Origin.StandOffsetBearing)
                                  : scenario.Origin.StandHeading;
  const LatLon pushbackEnd = Dest(originStand, standHeading + 180, 0.07);
  const LatLon runwayStart = Dest(origin, outbound + 180, 1.5);
  const LatLon touchdown = Dest(destination, inbound + 180, 1.2);
  const LatLon rollEnd = Dest(touchdown, inbound, 1.8);
  const LatLon arrivalStand =
      Dest(destination, inbound + scenario.Destination.StandOffsetBearing, 0.6);

  std::vector<LatLon> enRoute;
  enRoute.reserve(route.size() + 2);
  enRoute.push_back(runwayStart);
  enRoute.insert(enRoute.end(), route.begin(), route.end());
  enRoute.push_back(touchdown);

  // Each leg starts where the one before ends, otherwise the aircraft would jump when
  // MoveAlongLegs changes legs. SmoothRoute keeps this true by leaving the first and last point in
  // place.
  return {Leg({originStand, pushbackEnd}), Leg({pushbackEnd, runwayStart}),
          Leg(SmoothRoute(enRoute)), Leg({touchdown, rollEnd}), Leg({rollEnd, arrivalStand})};
}

// Leaves the incoming line before a corner and turns through short chords of a circle; corners
// under 1 degree stay as they are. An empty list stays empty, and a single point comes back twice.
std::vector<LatLon> MockFlight::SmoothRoute(const std::vector<LatLon>& points) {
  std::vector<LatLon> output;
  if (points.empty()) return output;
  output.push_back(points.front());
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    const LatLon& a = points[i - 1];
    const LatLon& p = points[i];
    const LatLon& b = points[i + 1];
    const double courseIn = Geo::Normalize360(Bearing(p, a) + 180);
    const double turn = Geo::Normalize360(Bearing(p, b) - courseIn + 180) - 180;
    // The tangent below grows without bound as m / 2 nears 90 degrees. On a turn sharper than 150
    // degrees the arc covers 150 and the segment after it takes up the rest.
    const double m = std::min(150.0, std::abs(turn));
    if (m < 1) {
      output.push_back(p);
      continue;
    }
    const double t = std::tan(Radians(m / 2));
    // Taking at most 45 percent of the shorter neighbour keeps the arcs at both ends of one
    // segment from overlapping. Where this limit applies, the radius falls below 3 km.
    const double offset = std::min(3 * t, 0.45 * std::min(Distance(a, p), Distance(p, b)));
    LatLon q = Dest(p, courseIn + 180, offset);
    output.push_back(q);
    const double radius = offset / t;
    const int n = static_cast<int>(std::ceil(m / 3));
    // A right turn of 90 degrees gives t = 1, an offset and radius of 3 km and 30 chords of 3
    // degrees, each about 0.157 km. The half step below aims the first chord 1.5 and the last 88.5
    // degrees off the incoming course, so the arc ends on the outgoing line.
    const double stepAngle = (turn > 0 ? 1.0 : -1.0) * m / n;
    const double chord = 2 * radius * std::sin(Radians(m / n / 2));
    for (int j = 1; j <= n; ++j) {
      q = Dest(q, courseIn + (j - 0.5) * stepAngle, chord);
      output.push_back(q);
    }
  }
  output.push_back(points.back());
  return output;
}

// Leaves legs_ and clockStart_ alone, since they depend only on the scenario and the start day.
void MockFlight::Reset() {
  elapsed_ = 0;
  stepElapsed_ = 0;
  holdElapsed_ = 0;
  legIndex_ = 0;
  legKm_ = 0;
  altitudeFt_ = scenario_->Origin.ElevationFt;
  verticalSpeedFpm_ = 0;
  trueAirspeedKt_ = 0;
  groundSpeedKt_ = 0;
  windComponentKt_ = 0;
  SetAllEngines(false);
  doors_.fill(0);
  doorTargets_.fill(0);
  battery_ = false;
  seatbelts_ = false;
  noSmoking_ = false;
  step_ = MockStep::ColdAndDark;
}

void MockFlight::Advance(double seconds) {
  double remaining = seconds;
  // The limit drops the rounding rest of the subtractions, which would otherwise become a tiny dt
  // that Update divides by. 1.2 seconds run as 0.5, 0.5 and 0.2.
  while (remaining >= 1e-9) {
    const double slice = std::min(0.5, remaining);
    Update(slice);
    remaining -= slice;
  }
}

void MockFlight::JumpTo(MockStep step) {
  // Steps compare by enum value, so MockStep must list them in flight order. Update never goes
  // back to an earlier step, hence the reset.
  if (step_ >= step) Reset();
  // Descent may pass through Approach within one slice, so "reached" means "at or past".
  for (int i = 0; i < kJumpLimit && step_ < step; ++i) Update(1);
}

// Time beyond the end of the old step is not carried into the new one.
void MockFlight::Enter(MockStep step) {
  step_ = step;
  stepElapsed_ = 0;
}

void MockFlight::SetAllEngines(bool running) {
  std::fill(engines_.begin(), engines_.end(), running);
}

void MockFlight::MoveAlongLegs(double dt) {
  legKm_ += dt * groundSpeedKt_ * Geo::KmPerNm / 3600;
  // Distance left over at the end of a leg counts towards the next, and one slice may pass several
  // short legs.
  while (legIndex_ < kPastLastLeg && legKm_ >= legs_[legIndex_].LengthKm) {
    legKm_ -= legs_[legIndex_].LengthKm;
    ++legIndex_;
  }
  if (legIndex_ >= kPastLastLeg) legKm_ = 0;
}

void MockFlight::SpeedProfile(double referenceElevationFt) {
  const double span = scenario_->CruiseAltFt - referenceElevationFt;
  // A cruise altitude at the airport's elevation would divide by zero: treat it as at cruise.
  const double f =
      span > 0 ? std::clamp((altitudeFt_ - referenceElevationFt) / span, 0.0, 1.0) : 1.0;
  // True airspeed runs from 145 kt at the reference elevation to 450 kt at cruise altitude;
  // halfway up it is about 346 kt. A positive wind component is a tailwind and adds to the ground
  // speed.
  trueAirspeedKt_ = std::pow(f, 0.6) * 305 + 145;
  const double p = legIndex_ == RouteLegIndex ? legKm_ / legs_[RouteLegIndex].LengthKm : 0;
  windComponentKt_ = std::sin(p * 2 * kPi + 0.7) * 25 * f;
  groundSpeedKt_ = trueAirspeedKt_ + windComponentKt_;
}

// The height the descent path allows here: 318 ft for each nautical mile left on the route leg,
// ending 50 ft above the destination. For 36,000 ft and an elevation of -11 ft, Cruise meets it
// about 113 nautical miles before touchdown.
double MockFlight::DescentProfileFt() const {
  const double remaining = legIndex_ == RouteLegIndex ? legs_[RouteLegIndex].LengthKm - legKm_ : 0;
  return remaining / Geo::KmPerNm * 318 + scenario_->Destination.ElevationFt + 50;
}

void MockFlight::Update(double dt) {
  const MockScenario& s = *scenario_;
  const double originElevation = s.Origin.ElevationFt;
  const double destinationElevation = s.Destination.ElevationFt;
  elapsed_ += dt;
  stepElapsed_ += dt;
  const double altitudeBefore = altitudeFt_;

  switch (step_) {
    case MockStep::ColdAndDark:
      if (stepElapsed_ >= s.ColdDarkSeconds) Enter(MockStep::Powered);
      break;
    case MockStep::Powered:
      battery_ = true;
      noSmoking_ = true;
      if (stepElapsed_ >= s.PoweredSeconds) Enter(MockStep::Boarding);
      break;
    case MockStep::Boarding:
      doorTargets_[0] = 1;
      if (stepElapsed_ >= s.BoardingSeconds) Enter(MockStep::DoorsClosed);
      break;
    case MockStep::DoorsClosed:
      doorTargets_[0] = 0;
      seatbelts_ = true;
      if (stepElapsed_ >= s.DoorsClosedSeconds) Enter(MockStep::Pushback);
      break;
    case MockStep::Pushback:
      // The first engine starts alone. No later step starts engines, so Pushback has to last 110
      // seconds for all of them to run.
      if (stepElapsed_ >= 50) engines_[0] = true;
      if (stepElapsed_ >= 110) SetAllEngines(true);
      if (legIndex_ == 0) {
        groundSpeedKt_ = MoveTowards(groundSpeedKt_, 3, 0.5, dt);
        MoveAlongLegs(dt);
      } else {
        groundSpeedKt_ = MoveTowards(groundSpeedKt_, 0, 1, dt);
      }
      // Both conditions count: a short PushbackSeconds still waits for the end of the leg, and a
      // long one keeps the aircraft standing there.
      if (legIndex_ > 0 && stepElapsed_ >= s.PushbackSeconds) Enter(MockStep::TaxiOut);
      break;
    case MockStep::TaxiOut:
      if (legIndex_ < RouteLegIndex) {
        groundSpeedKt_ = MoveTowards(groundSpeedKt_, 15, 1, dt);
        MoveAlongLegs(dt);
      } else {
        // On reaching the route leg the aircraft brakes without moving along it. The hold has its
        // own timer, because stepElapsed_ also contains the taxi time.
        groundSpeedKt_ = MoveTowards(groundSpeedKt_, 0, 2, dt);
        if (groundSpeedKt_ == 0) holdElapsed_ += dt;
      }
      if (holdElapsed_ >= s.RunwayHoldSeconds) Enter(MockStep::TakeoffRoll);
      break;
    case MockStep::TakeoffRoll:
      // The target lies above the 150 kt that end the roll, so the step is sure to end, after 43
      // seconds from standstill in half-second slices.
      groundSpeedKt_ = MoveTowards(groundSpeedKt_, 155, 3.5, dt);
      trueAirspeedKt_ = groundSpeedKt_;
      MoveAlongLegs(dt);
      if (groundSpeedKt_ >= 150) Enter(MockStep::Climb);
      break;
    case MockStep::Climb: {
      // The rate falls from 2500 ft/min once less than about 1667 ft remain; 1000 ft to go gives
      // 1500. The floor of 300 keeps the last feet from taking ever longer.
      const double rate = std::clamp((s.CruiseAltFt - altitudeFt_) * 1.5, 300.0, 2500.0);
      altitudeFt_ = std::min(s.CruiseAltFt, altitudeFt_ + dt * rate / 60);
      SpeedProfile(originElevation);
      MoveAlongLegs(dt);
      if (altitudeFt_ - originElevation > 10000) seatbelts_ = false;
      if (s.CruiseAltFt - altitudeFt_ < 30) {
        altitudeFt_ = s.CruiseAltFt;
        Enter(MockStep::Cruise);
      }
      break;
    }
    case MockStep::Cruise:
      SpeedProfile(destinationElevation);
      MoveAlongLegs(dt);
      if (altitudeFt_ >= DescentProfileFt()) Enter(MockStep::Descent);
      break;
    case MockStep::Descent:
    case MockStep::Approach: {
      const double profile = DescentProfileFt();
      // Taking the lower value means the aircraft can level off but never climbs back to the path.
      altitudeFt_ = std::min(altitudeFt_, profile);
      SpeedProfile(destinationElevation);
      MoveAlongLegs(dt);
      if (altitudeFt_ - destinationElevation < 10000) seatbelts_ = true;
      // Not an either-or with the test below: one slice may enter Approach and then LandingRoll.
      if (step_ == MockStep::Descent && altitudeFt_ - destinationElevation < 3000) {
        Enter(MockStep::Approach);
      }
      if (legIndex_ > RouteLegIndex) {
        altitudeFt_ = destinationElevation;
        Enter(MockStep::LandingRoll);
      }
      break;
    }
    case MockStep::LandingRoll:
      altitudeFt_ = destinationElevation;
      // Slowing to 15 kt rather than 0 makes sure the aircraft reaches the end of the roll leg,
      // which ends this step.
      groundSpeedKt_ = MoveTowards(groundSpeedKt_, 15, 4, dt);
      trueAirspeedKt_ = groundSpeedKt_;
      MoveAlongLegs(dt);
      if (legIndex_ > 3) Enter(MockStep::TaxiIn);
      break;
    case MockStep::TaxiIn:
      trueAirspeedKt_ = 0;
      // Past the last leg the target becomes 0, and braking from 15 kt takes 10 seconds before
      // Parked begins.
      groundSpeedKt_ = MoveTowards(groundSpeedKt_, legIndex_ < kPastLastLeg ? 15 : 0, 1.5, dt);
      if (legIndex_ == 4) MoveAlongLegs(dt);
      if (legIndex_ >= kPastLastLeg && groundSpeedKt_ == 0) Enter(MockStep::Parked);
      break;
    // The last step: nothing leaves it but Reset, and battery and no-smoking sign stay on.
    case MockStep::Parked:
      if (stepElapsed_ >= 60) SetAllEngines(false);
      if (stepElapsed_ >= 70) seatbelts_ = false;
      if (stepElapsed_ >= 120) doorTargets_[0] = 1;
      break;
  }

  // Tests the step after the switch, so the slice that touches down reports 0 instead of the
  // sudden drop to the ground.
  if (IsAirborne(step_)) {
    verticalSpeedFpm_ = (altitudeFt_ - altitudeBefore) / dt * 60;
  } else {
    verticalSpeedFpm_ = 0;
    if (step_ != MockStep::TakeoffRoll && step_ != MockStep::LandingRoll) trueAirspeedKt_ = 0;
  }
  for (std::size_t i = 0; i < doors_.size(); ++i) {
    doors_[i] = MoveTowards(doors_[i], doorTargets_[i], kDoorRatePerSecond, dt);
  }
}

MockFlight::Leg::Position MockFlight::PositionNow() const {
  if (legIndex_ < kPastLastLeg) return legs_[legIndex_].PositionAt(legKm_);
  const Leg& last = legs_[4];
  return {last.Points.back(), last.EndBearing};
}

DateTimeOffset MockFlight::FlightClock() const {
  return {clockStart_.Ticks + std::llround(elapsed_ * DateTimeOffset::TicksPerSecond), 0};
}

double MockFlight::RouteKm() const {
  if (legIndex_ < RouteLegIndex) return 0;
  if (legIndex_ == RouteLegIndex) return legKm_;
  return legs_[RouteLegIndex].LengthKm;
}

LatLon MockFlight::RoutePointAt(double km) const {
  return legs_[RouteLegIndex].PositionAt(km).Point;
}

SimTelemetry MockFlight::Telemetry(bool paused, double rate) const {
  const MockScenario& s = *scenario_;
  const Leg::Position position = PositionNow();
  const bool airborne = IsAirborne(step_);

  double heading = position.Heading;
  // The aircraft rolls backwards here, so its nose points against the leg's course, while
  // TrackTrue below keeps the direction of movement.
  if (step_ == MockStep::Pushback && legIndex_ == 0) {
    heading = std::isnan(s.Origin.StandHeading) ? Geo::Normalize360(legs_[0].StartBearing + 180)
                                                : s.Origin.StandHeading;
  }
  // The height above ground changes its reference halfway along the route, so it jumps there by
  // the difference between the two elevations.
  const bool originReference =
      legIndex_ < RouteLegIndex ||
      (legIndex_ == RouteLegIndex && legKm_ < legs_[RouteLegIndex].LengthKm / 2);
  const double referenceElevation =
      originReference ? s.Origin.ElevationFt : s.Destination.ElevationFt;

  double pitch = 0;
  switch (step_) {
    case MockStep::Climb:
      pitch = altitudeFt_ - s.Origin.ElevationFt < 1500 ? 12 : 7;
      break;
    case MockStep::Cruise:
      pitch = 2.5;
      break;
    case MockStep::Descent:
      pitch = -1;
      break;
    case MockStep::Approach:
      pitch = 3;
      break;
    default:
      break;
  }
  double bodyVelocity = groundSpeedKt_ * kFpsPerKt;
  if (step_ == MockStep::Pushback && groundSpeedKt_ > 0) bodyVelocity = -bodyVelocity;

  SimTelemetry sample;
  sample.SimTimeUtc = FlightClock();
  sample.Lat = position.Point.Lat;
  sample.Lon = position.Point.Lon;
  sample.AltFt = altitudeFt_;
  sample.AglFt = std::max(0.0, altitudeFt_ - referenceElevation);
  sample.HeadingTrue = heading;
  sample.TrackTrue = position.Heading;
  sample.GroundSpeedKt = groundSpeedKt_;
  sample.TrueAirspeedKt = trueAirspeedKt_;
  // At 36,000 ft the divisor is 1.72, so 450 kt true become about 262 kt indicated. Negative
  // altitudes count as 0.
  sample.IndicatedAirspeedKt = trueAirspeedKt_ / (std::max(0.0, altitudeFt_) * 0.00002 + 1);
  sample.VerticalSpeedFpm = verticalSpeedFpm_;
  sample.PitchDeg = pitch;
  sample.BankDeg = 0;
  sample.BodyVelocityZFps = bodyVelocity;
  sample.OutsideTempC = std::max(-56.5, 15 - 1.98 * altitudeFt_ / 1000) + 4;
  // Wind direction is where the wind comes from, so a tailwind comes from behind, at the course
  // plus 180.
  sample.WindDirectionDeg =
      airborne
          ? Geo::Normalize360(windComponentKt_ >= 0 ? position.Heading + 180 : position.Heading)
          : 240;
  sample.WindSpeedKt = airborne ? std::abs(windComponentKt_) : 6;
  sample.OnGround = !airborne;
  sample.Paused = paused;
  sample.SimRate = rate;
  // Copies the engine states, so later updates do not alter samples already handed out.
  sample.EngineCombustion = std::make_shared<const std::vector<bool>>(engines_);
  sample.DoorsOpen = std::make_shared<const std::vector<double>>(doors_.begin(), doors_.end());
  sample.BatteryMaster = battery_;
  sample.MainBusVolts = battery_ ? 28 : 0;
  sample.SeatbeltsSwitch = seatbelts_;
  sample.NoSmokingSwitch = noSmoking_;
  return sample;
}

}  // namespace aislewing::sim
