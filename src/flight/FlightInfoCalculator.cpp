/*
 * Turns each telemetry sample into the figures shown to passengers. Compute drives the work: it
 * finds the aircraft's leg on the route, commits that leg as the start of the next search, and
 * then derives time to go, arrival, schedule status, zones and wind from it. SetPlan must have
 * built the cumulative route distances before route progress can be read. State carried between
 * samples is the current leg, the smoothed arrival with the time of the last computation, and the
 * cached position zone, so samples are expected in flight order and Reset is needed after a break.
 */
#include "flight/FlightInfoCalculator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <utility>

#include "common/NumberFormat.hpp"
#include "common/RecordPrint.hpp"
#include "sim/Geo.hpp"

namespace aislewing::flight {

namespace {

using sim::Geo;

/// Legs whose start lies further than this beyond the end of the current leg are not searched.
constexpr double kSearchAheadNm = 40;
/// Airports are matched to a zone with the offset the plan states within this radius.
constexpr double kAirportZoneRadiusKm = 8;
/// The position zone is looked up again only after the aircraft moved this far.
constexpr double kPositionZoneMoveKm = 2;
/// Time-to-go of a plan without planned times adds this to the flying time, for the approach.
constexpr double kApproachAllowanceSeconds = 480;
// Floor for the ground speed used in estimates, so that a very slow aircraft doesn't divide by
// almost nothing and get an endless time to go.
constexpr double kMinEstimateSpeedKt = 120;
// After this many simulator seconds the shown arrival has closed about 63% of the gap to a steady
// raw estimate.
constexpr double kSmoothingTimeConstantSeconds = 60;
// A raw estimate further than this from the smoothed one replaces it at once instead of being
// approached slowly.
constexpr double kArrivalJumpSeconds = 30 * 60;
// Exclusive on both sides: a delta of exactly 15 or -15 minutes still counts as on time.
constexpr double kScheduleToleranceMinutes = 15;

double Radians(double degrees) {
  return degrees * std::numbers::pi / 180;
}

// Works on UTC ticks, so times with different offsets compare correctly. Negative when `to` is the
// earlier one.
double InfoSecondsBetween(const DateTimeOffset& from, const DateTimeOffset& to) {
  return static_cast<double>(to.UtcTicks() - from.UtcTicks()) / DateTimeOffset::TicksPerSecond;
}

/// None when the result leaves the calendar (a plan with absurd planned times).
std::optional<DateTimeOffset> AddSeconds(const DateTimeOffset& time, double seconds) {
  // The sum is formed in floating point first, so the range is checked before anything is
  // converted to an integer. The negated condition also rejects a not-a-number result, for which
  // both comparisons are false.
  const double ticks =
      static_cast<double>(time.Ticks) + std::round(seconds * DateTimeOffset::TicksPerSecond);
  if (!(ticks >= 0 && ticks <= static_cast<double>(DateTimeOffset::MaxTicks))) return std::nullopt;
  return DateTimeOffset{time.Ticks + std::llround(seconds * DateTimeOffset::TicksPerSecond),
                        time.OffsetMinutes};
}

double DistanceNm(double lat1, double lon1, double lat2, double lon2) {
  return Geo::DistanceKm(lat1, lon1, lat2, lon2) / Geo::KmPerNm;
}

// Relies on the order of the FlightPhase values. A recorded take-off counts too, so the flight
// stays under way even if the phase is one before Takeoff.
bool UnderWay(const PhaseMoments& engine) {
  return engine.Phase >= FlightPhase::Takeoff || engine.TakeoffAt.has_value();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const PhaseMoments& value) {
  os << "PhaseMoments { Phase = " << FlightPhaseName(value.Phase) << ", DepartureAt = ";
  PrintField(os, value.DepartureAt);
  os << ", TakeoffAt = ";
  PrintField(os, value.TakeoffAt);
  os << ", LandedAt = ";
  PrintField(os, value.LandedAt);
  return os << " }";
}

FlightInfoCalculator::FlightInfoCalculator(const Clock& clock) : clock_(clock) {}

// The plan is stored before the airport zones are computed because they read it. Distances are
// running sums: legs of 100 and 50 nm give 0, 100 and 150. The plan's Route pointer must not be
// null.
void FlightInfoCalculator::SetPlan(std::optional<sim::FlightPlan> plan) {
  plan_ = std::move(plan);
  legIndex_ = 0;
  firstSearch_ = true;
  smoothedArrival_.reset();
  lastComputation_.reset();
  ComputeAirportZones();
  routeDistancesNm_.clear();
  if (!plan_) return;
  const auto& route = *plan_->Route;
  routeDistancesNm_.reserve(route.size());
  for (std::size_t i = 0; i < route.size(); ++i) {
    routeDistancesNm_.push_back(
        i == 0 ? 0
               : routeDistancesNm_[i - 1] +
                     DistanceNm(route[i - 1].Lat, route[i - 1].Lon, route[i].Lat, route[i].Lon));
  }
}

void FlightInfoCalculator::SetTimeZoneData(
    std::shared_ptr<const registry::TimeZoneData> timeZones) {
  timeZones_ = std::move(timeZones);
  // The cached zone came from the old boundaries, so even an aircraft that hasn't moved needs a
  // new lookup.
  positionZoneCached_ = false;
  positionZone_.reset();
  ComputeAirportZones();
}

void FlightInfoCalculator::Reset() {
  legIndex_ = 0;
  firstSearch_ = true;
  smoothedArrival_.reset();
  lastComputation_.reset();
  positionZoneCached_ = false;
  positionZone_.reset();
}

// Clears both zones first, so that no name from an earlier plan or data set survives when either
// is now absent.
void FlightInfoCalculator::ComputeAirportZones() {
  originZone_.reset();
  destinationZone_.reset();
  if (!plan_ || !timeZones_) return;
  const auto zoneOf = [this](const sim::PlanAirport& airport,
                             const std::optional<DateTimeOffset>& instant) {
    const auto found = timeZones_->ZoneFor(airport.Lat, airport.Lon, *instant,
                                           airport.UtcOffsetMinutes, kAirportZoneRadiusKm);
    return found ? std::optional<std::string>(found->Zone) : std::nullopt;
  };
  const DateTimeOffset now = clock_.UtcNow();
  // The instant matters because a zone's offset changes over the year and is matched against the
  // one in the plan. The scheduled gate time is preferred, then the runway time, then the clock.
  originZone_ = zoneOf(plan_->Origin, plan_->ScheduledOut   ? plan_->ScheduledOut
                                      : plan_->ScheduledOff ? plan_->ScheduledOff
                                                            : now);
  destinationZone_ = zoneOf(plan_->Destination, plan_->ScheduledIn   ? plan_->ScheduledIn
                                                : plan_->ScheduledOn ? plan_->ScheduledOn
                                                                     : now);
}

double FlightInfoCalculator::LegLengthNm(std::size_t leg) const {
  return routeDistancesNm_[leg + 1] - routeDistancesNm_[leg];
}

// Splits the position into a distance along the leg's great circle and one across it, from the
// distance and bearing seen from the leg's start. At 60 nm and 30 degrees off the leg's bearing,
// that is about 52 nm along and 30 nm across. AlongNm is negative behind the start and may exceed
// the leg's length.
FlightInfoCalculator::CrossAlong FlightInfoCalculator::CrossAlongLeg(
    const sim::SimTelemetry& sample, std::size_t leg) const {
  const auto& route = *plan_->Route;
  const sim::PlanWaypoint& a = route[leg];
  const sim::PlanWaypoint& b = route[leg + 1];
  const double d13 = Geo::DistanceKm(a.Lat, a.Lon, sample.Lat, sample.Lon);
  const double theta13 = Geo::BearingDeg(a.Lat, a.Lon, sample.Lat, sample.Lon);
  const double theta12 = Geo::BearingDeg(a.Lat, a.Lon, b.Lat, b.Lon);
  const double delta = Radians(theta13 - theta12);
  const double r = Geo::EarthRadiusKm;
  // The clamps keep rounding errors from pushing an argument just outside [-1, 1], where asin and
  // acos return not-a-number.
  const double x = std::asin(std::clamp(std::sin(d13 / r) * std::sin(delta), -1.0, 1.0));
  const double along =
      std::acos(std::clamp(std::cos(d13 / r) / std::max(1e-12, std::cos(x)), -1.0, 1.0));
  const double cosDelta = std::cos(delta);
  // acos yields no negative angle, so the side of the start comes from the bearing difference:
  // more than 90 degrees off means behind it.
  const double sign = cosDelta > 0 ? 1 : cosDelta < 0 ? -1 : 0;
  return {sign * along * r / Geo::KmPerNm, r * x / Geo::KmPerNm};
}

// Treats the leg as a segment with ends: before the start or past the end, the distance is to that
// waypoint. The cross distance alone would be small for an aircraft far away but in line with the
// leg.
double FlightInfoCalculator::DistanceToLeg(const sim::SimTelemetry& sample, std::size_t leg) const {
  const auto& route = *plan_->Route;
  const CrossAlong ca = CrossAlongLeg(sample, leg);
  if (ca.AlongNm < 0) return DistanceNm(sample.Lat, sample.Lon, route[leg].Lat, route[leg].Lon);
  if (ca.AlongNm > LegLengthNm(leg)) {
    return DistanceNm(sample.Lat, sample.Lon, route[leg + 1].Lat, route[leg + 1].Lon);
  }
  return std::abs(ca.CrossNm);
}

FlightInfoCalculator::Progress FlightInfoCalculator::RouteProgress(
    const sim::SimTelemetry& sample) const {
  const auto& route = *plan_->Route;
  const std::size_t n = route.size();
  if (n < 2) {
    // No leg to follow (a round trip without fixes, or an empty route): nothing is flown along
    // the route and the whole way is the direct distance to where the plan ends.
    const double endLat = n == 1 ? route[0].Lat : plan_->Destination.Lat;
    const double endLon = n == 1 ? route[0].Lon : plan_->Destination.Lon;
    return {0, 0, 0, DistanceNm(sample.Lat, sample.Lon, endLat, endLon), false};
  }
  const double totalNm = routeDistancesNm_.back();

  std::size_t leg = std::min(n - 2, legIndex_);
  // Later searches look only a little ahead, so a route that passes near itself doesn't make
  // progress jump. With the current leg ending at 200 nm, legs starting up to 240 nm are tried;
  // earlier legs are not tried again.
  const double limitNm = firstSearch_ ? std::numeric_limits<double>::infinity()
                                      : routeDistancesNm_[leg + 1] + kSearchAheadNm;
  double best = DistanceToLeg(sample, leg);
  for (std::size_t j = leg + 1; j <= n - 2 && routeDistancesNm_[j] <= limitNm; ++j) {
    const double distance = DistanceToLeg(sample, j);
    // The strict comparison keeps the earlier leg when two are equally near.
    if (distance < best) {
      best = distance;
      leg = j;
    }
  }

  // Past the end of the leg, move on while the next leg doesn't put the aircraft much further
  // across the route.
  CrossAlong ca = CrossAlongLeg(sample, leg);
  while (leg < n - 2 && ca.AlongNm > LegLengthNm(leg)) {
    const CrossAlong next = CrossAlongLeg(sample, leg + 1);
    // At 5 nm across this leg, a next leg with 34 nm across is accepted and one with 36 nm is not.
    if (std::abs(next.CrossNm) > std::abs(ca.CrossNm) + OffRouteNm) break;
    ++leg;
    ca = next;
  }

  const double legNm = LegLengthNm(leg);
  // A leg of zero length counts as flown, which avoids dividing by zero.
  const double fraction = legNm == 0 ? 1 : std::clamp(ca.AlongNm / legNm, 0.0, 1.0);
  const double flownNm = routeDistancesNm_[leg] + legNm * fraction;
  // Off route, the remaining distance is the direct one to the last waypoint, while the flown
  // distance is still the projection onto the leg. The two then needn't add up to the route
  // length.
  if (std::abs(ca.CrossNm) > OffRouteNm) {
    const sim::PlanWaypoint& last = route.back();
    return {leg, fraction, flownNm, DistanceNm(sample.Lat, sample.Lon, last.Lat, last.Lon), true};
  }
  return {leg, fraction, flownNm, std::max(0.0, totalNm - flownNm), false};
}

std::optional<double> FlightInfoCalculator::DistanceToDestination(
    const sim::SimTelemetry& sample) const {
  if (!plan_) return std::nullopt;
  return RouteProgress(sample).RemainingNm;
}

std::optional<double> FlightInfoCalculator::TimeToDestination(
    const sim::SimTelemetry& sample, const PhaseMoments& engine,
    std::optional<double> distanceToGoNm) const {
  if (engine.Phase >= FlightPhase::Landed) return 0.0;
  // Before take-off this is the planned time in the air, not the time from now until landing.
  if (!UnderWay(engine)) return plan_ ? plan_->PlannedAirSeconds : std::nullopt;
  if (!plan_) return std::nullopt;

  const double speedKt = std::max(kMinEstimateSpeedKt, sample.GroundSpeedKt);
  const auto& route = *plan_->Route;
  if (route.size() >= 2 && route.back().CumulativeSeconds > 0) {
    const Progress progress = RouteProgress(sample);
    if (!progress.OffRoute) {
      // Only the current leg is scaled by how fast the aircraft flies it compared with the plan;
      // the legs ahead keep their planned times.
      const std::size_t leg = progress.Leg;
      const double legSeconds = route[leg + 1].CumulativeSeconds - route[leg].CumulativeSeconds;
      const double legNm = LegLengthNm(leg);
      // Planned leg speed over actual speed: 60 nm planned in 600 s is 360 kt, so at 300 kt the
      // factor is 1.2, and halfway along the leg 360 s remain of it. The clamp below limits the
      // effect of unusual speeds.
      double factor = legSeconds > 0 ? (legNm / (legSeconds / 3600)) / speedKt : 1;
      factor = std::clamp(factor, 0.6, 1.6);
      return (1 - progress.Fraction) * legSeconds * factor +
             std::max(0.0, route.back().CumulativeSeconds - route[leg + 1].CumulativeSeconds);
    }
  }
  if (!distanceToGoNm) return std::nullopt;
  // For example, 300 nm at 450 kt is 2400 s, plus the allowance makes 2880 s.
  return *distanceToGoNm / speedKt * 3600 + kApproachAllowanceSeconds;
}

// Also rewrites the time to go in flight, so that it agrees with the smoothed arrival rather than
// the raw estimate.
std::optional<DateTimeOffset> FlightInfoCalculator::EstimateArrival(
    const sim::SimTelemetry& sample, const PhaseMoments& engine,
    std::optional<double>& timeToDestination) {
  const DateTimeOffset& now = sample.SimTimeUtc;
  const double dt = lastComputation_ ? InfoSecondsBetween(*lastComputation_, now) : 0;
  // Stored before the early returns, so the next step measures from this sample even when it gives
  // no estimate.
  lastComputation_ = now;
  if (!timeToDestination) return std::nullopt;

  if (engine.Phase >= FlightPhase::Landed) {
    timeToDestination = 0.0;
    return engine.LandedAt;
  }
  if (UnderWay(engine)) {
    const std::optional<DateTimeOffset> raw = AddSeconds(now, *timeToDestination);
    if (!raw) return std::nullopt;
    // Starts from the raw estimate when there is nothing to smooth, when simulator time ran
    // backwards, or after a large jump. With dt of 0 the earlier estimate stays as it is.
    if (!smoothedArrival_ || dt < 0 ||
        std::abs(InfoSecondsBetween(*smoothedArrival_, *raw)) > kArrivalJumpSeconds) {
      smoothedArrival_ = raw;
    } else if (dt > 0) {
      // The share depends on elapsed time, not on the number of samples. If the raw arrival is 600
      // s later and 60 s have passed, the estimate moves by about 379 s.
      const double follow = 1 - std::exp(-dt / kSmoothingTimeConstantSeconds);
      smoothedArrival_ =
          AddSeconds(*smoothedArrival_, InfoSecondsBetween(*smoothedArrival_, *raw) * follow);
    }
    timeToDestination = std::max(0.0, InfoSecondsBetween(now, *smoothedArrival_));
    return smoothedArrival_;
  }
  // Take-off is assumed at the scheduled time, or now once that has passed. With 10:00 scheduled
  // and two hours in the air, the arrival is 12:00 at 09:30 and 12:20 at 10:20.
  const DateTimeOffset off =
      plan_ && plan_->ScheduledOff ? std::max(now, *plan_->ScheduledOff) : now;
  return AddSeconds(off, *timeToDestination);
}

void FlightInfoCalculator::Schedule(const DateTimeOffset& now, const PhaseMoments& engine,
                                    const std::optional<DateTimeOffset>& arrival,
                                    FlightInfo& info) const {
  if (!plan_) return;
  std::optional<double> deltaMinutes;
  // After take-off the estimated landing is compared with the planned one. Without both of these
  // times the gate departure decides: planned for 10:00 and still waiting at 10:20 gives 20
  // minutes late.
  if (engine.TakeoffAt && arrival && plan_->ScheduledOn) {
    deltaMinutes = InfoSecondsBetween(*plan_->ScheduledOn, *arrival) / 60;
  } else if (plan_->ScheduledOut) {
    // A flight still waiting at the gate is never early.
    const DateTimeOffset offBlock =
        engine.DepartureAt ? *engine.DepartureAt : std::max(now, *plan_->ScheduledOut);
    deltaMinutes = InfoSecondsBetween(*plan_->ScheduledOut, offBlock) / 60;
  }
  if (!deltaMinutes) return;
  // The status uses the unrounded delta, so 15.04 minutes is "delayed" although the number shown
  // is 15.0.
  info.ScheduleStatus = *deltaMinutes > kScheduleToleranceMinutes    ? "delayed"
                        : *deltaMinutes < -kScheduleToleranceMinutes ? "early"
                                                                     : "onTime";
  info.ScheduleDeltaMinutes = Round1(*deltaMinutes);
}

std::optional<std::string> FlightInfoCalculator::PositionZone(const sim::SimTelemetry& sample) {
  if (!timeZones_) return std::nullopt;
  // Distance is measured from the last lookup, not the last sample, so small moves add up and
  // eventually trigger a new one. A lookup that found no zone is cached as well.
  if (positionZoneCached_ && Geo::DistanceKm(positionZoneLat_, positionZoneLon_, sample.Lat,
                                             sample.Lon) < kPositionZoneMoveKm) {
    return positionZone_;
  }
  positionZone_ = timeZones_->Boundaries().ZoneAt(sample.Lat, sample.Lon);
  positionZoneCached_ = true;
  positionZoneLat_ = sample.Lat;
  positionZoneLon_ = sample.Lon;
  return positionZone_;
}

// The fallback applies without zone data, without a zone name, or when the data has no offset for
// that zone.
std::optional<std::int32_t> FlightInfoCalculator::OffsetAt(
    const std::optional<std::string>& zone, const DateTimeOffset& instant,
    std::optional<std::int32_t> fallback) const {
  if (timeZones_ && zone) {
    if (const auto offset = timeZones_->Offset(*zone, instant)) return offset->UtcOffsetMinutes;
  }
  return fallback;
}

FlightInfo FlightInfoCalculator::Compute(const sim::SimTelemetry& sample,
                                         const PhaseMoments& engine) {
  const DateTimeOffset& now = sample.SimTimeUtc;
  const bool landed = engine.Phase >= FlightPhase::Landed;
  FlightInfo info;

  if (plan_) {
    const Progress progress = RouteProgress(sample);
    // Commit only after the search has read both values. TimeToDestination below searches again
    // and then starts from this leg.
    firstSearch_ = false;
    legIndex_ = progress.Leg;
    info.DistanceToDestinationNm = landed ? 0 : progress.RemainingNm;
    info.DistanceFromOriginNm = !UnderWay(engine) ? 0
                                : landed
                                    ? (routeDistancesNm_.empty() ? 0 : routeDistancesNm_.back())
                                    : progress.FlownNm;
    info.OffRoute = progress.OffRoute;
  }

  std::optional<double> timeToDestination =
      TimeToDestination(sample, engine, info.DistanceToDestinationNm);
  // Must run before the time to go is copied into the result, because it may change it.
  info.EstimatedArrivalUtc = EstimateArrival(sample, engine, timeToDestination);
  info.TimeToDestinationSeconds = timeToDestination;

  Schedule(now, engine, info.EstimatedArrivalUtc, info);

  // Bearing 10 with heading 350 gives -340, which is normalised to 20 degrees to the right of the
  // nose.
  info.QiblaRelativeBearingDeg = Geo::Normalize360(
      Geo::BearingDeg(sample.Lat, sample.Lon, QiblaLat, QiblaLon) - sample.HeadingTrue);
  info.QiblaDistanceKm = Geo::DistanceKm(sample.Lat, sample.Lon, QiblaLat, QiblaLon);

  const std::optional<std::string> positionZone = PositionZone(sample);

  if (engine.TakeoffAt) {
    // Stops at touchdown, whereas the off-block time below keeps running after landing.
    info.ElapsedSinceTakeoffSeconds =
        InfoSecondsBetween(*engine.TakeoffAt, engine.LandedAt ? *engine.LandedAt : now);
  }
  if (engine.DepartureAt)
    info.ElapsedSinceOffBlockSeconds = InfoSecondsBetween(*engine.DepartureAt, now);
  info.ActualOffBlockUtc = engine.DepartureAt;
  info.ActualTakeoffUtc = engine.TakeoffAt;

  if (plan_) {
    info.OriginUtcOffsetMinutes = OffsetAt(originZone_, now, plan_->Origin.UtcOffsetMinutes);
    info.DestinationUtcOffsetMinutes =
        OffsetAt(destinationZone_, now, plan_->Destination.UtcOffsetMinutes);
    if (info.EstimatedArrivalUtc) {
      // Taken at the arrival instant, as the destination's clocks may change during the flight.
      info.ArrivalUtcOffsetMinutes = OffsetAt(destinationZone_, *info.EstimatedArrivalUtc,
                                              plan_->Destination.UtcOffsetMinutes);
    }
  }
  info.PositionUtcOffsetMinutes = OffsetAt(positionZone, now, std::nullopt);

  if (!sample.OnGround) {
    // WindDirectionDeg is where the wind comes from: 30 kt from 090 on a track of 090 gives -30, a
    // headwind.
    info.WindComponentKt =
        -sample.WindSpeedKt * std::cos(Radians(sample.WindDirectionDeg - sample.TrackTrue));
  }

  info.OriginTimeZone = originZone_;
  info.DestinationTimeZone = destinationZone_;
  info.PositionTimeZone = positionZone;
  return info;
}

}  // namespace aislewing::flight
