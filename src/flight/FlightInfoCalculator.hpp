#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.hpp"
#include "common/DateTimeOffset.hpp"
#include "flight/FlightInfo.hpp"
#include "flight/FlightPhase.hpp"
#include "flight/FlightPhaseEngine.hpp"
#include "registry/TimeZoneData.hpp"
#include "sim/FlightPlan.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// What the calculator reads of the phase engine: its phase and the moments it recorded.
struct PhaseMoments {
  FlightPhase Phase = FlightPhase::PowerOff;
  std::optional<DateTimeOffset> DepartureAt;
  std::optional<DateTimeOffset> TakeoffAt;
  std::optional<DateTimeOffset> LandedAt;

  friend bool operator==(const PhaseMoments&, const PhaseMoments&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PhaseMoments& value);
};

/// Derives FlightInfo from each telemetry sample: progress along the planned route leg by leg,
/// time to go with a smoothed arrival estimate, the schedule, time zones and offsets, wind and
/// the Qibla. Holds the flight plan of the flight service.
///
/// Without time-zone data the offsets fall back to those the plan states for its airports, and no
/// zone names are given.
///
/// Threading: not thread-safe; the flight service uses it only under its own lock.
class FlightInfoCalculator {
 public:
  /// The point the Qibla bearing and distance refer to.
  static constexpr double QiblaLat = 21.4225;
  static constexpr double QiblaLon = 39.8262;
  /// Beyond this distance across the current leg the aircraft is off route.
  static constexpr double OffRouteNm = 30;

  /// `clock` gives "now" for the airport zones of a plan without schedule; it must outlive the
  /// calculator.
  explicit FlightInfoCalculator(const Clock& clock = SystemClock::Instance());

  /// Replaces the plan (none clears it): rebuilds the route distances and the airport zones and
  /// starts the route search and the arrival smoothing afresh.
  void SetPlan(std::optional<sim::FlightPlan> plan);
  const std::optional<sim::FlightPlan>& Plan() const { return plan_; }

  /// Replaces the time-zone data (none: offsets from the plan only), forgets the cached position
  /// zone and looks up the airport zones again.
  void SetTimeZoneData(std::shared_ptr<const registry::TimeZoneData> timeZones);

  /// Starts the route search, the arrival smoothing and the position zone lookup afresh (a new
  /// source, a new simulator flight or a position jump); the plan and zones stay.
  void Reset();

  /// Remaining route distance of the sample without moving the route search on; none without a
  /// plan. For the phase engine's inputs.
  std::optional<double> DistanceToDestination(const sim::SimTelemetry& sample) const;

  /// The flight information of the sample; moves the route search on and carries the arrival
  /// smoothing to the next call.
  FlightInfo Compute(const sim::SimTelemetry& sample, const PhaseMoments& engine);
  FlightInfo Compute(const sim::SimTelemetry& sample, const FlightPhaseEngine& engine) {
    return Compute(sample, PhaseMoments{engine.Phase(), engine.DepartureAt(), engine.TakeoffAt(),
                                        engine.LandedAt()});
  }

 private:
  struct Progress {
    std::size_t Leg = 0;
    double Fraction = 0;
    double FlownNm = 0;
    double RemainingNm = 0;
    bool OffRoute = false;
  };
  struct CrossAlong {
    double AlongNm = 0;
    double CrossNm = 0;
  };

  void ComputeAirportZones();
  /// Route progress as the next committed search would find it; Compute commits its leg.
  Progress RouteProgress(const sim::SimTelemetry& sample) const;
  CrossAlong CrossAlongLeg(const sim::SimTelemetry& sample, std::size_t leg) const;
  double DistanceToLeg(const sim::SimTelemetry& sample, std::size_t leg) const;
  double LegLengthNm(std::size_t leg) const;
  std::optional<double> TimeToDestination(const sim::SimTelemetry& sample,
                                          const PhaseMoments& engine,
                                          std::optional<double> distanceToGoNm) const;
  std::optional<DateTimeOffset> EstimateArrival(const sim::SimTelemetry& sample,
                                                const PhaseMoments& engine,
                                                std::optional<double>& timeToDestination);
  void Schedule(const DateTimeOffset& now, const PhaseMoments& engine,
                const std::optional<DateTimeOffset>& arrival, FlightInfo& info) const;
  std::optional<std::string> PositionZone(const sim::SimTelemetry& sample);
  std::optional<std::int32_t> OffsetAt(const std::optional<std::string>& zone,
                                       const DateTimeOffset& instant,
                                       std::optional<std::int32_t> fallback) const;

  const Clock& clock_;
  std::optional<sim::FlightPlan> plan_;
  /// Cumulative nm from the first waypoint, one per route waypoint.
  std::vector<double> routeDistancesNm_;
  std::shared_ptr<const registry::TimeZoneData> timeZones_;
  std::optional<std::string> originZone_;
  std::optional<std::string> destinationZone_;
  std::size_t legIndex_ = 0;
  bool firstSearch_ = true;
  std::optional<DateTimeOffset> smoothedArrival_;
  std::optional<DateTimeOffset> lastComputation_;

  bool positionZoneCached_ = false;
  std::optional<std::string> positionZone_;
  double positionZoneLat_ = 0;
  double positionZoneLon_ = 0;
};

}  // namespace aislewing::flight
