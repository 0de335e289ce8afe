#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "sim/Geo.hpp"
#include "sim/MockScenario.hpp"
#include "sim/MockStep.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::sim {

/// A deterministic simulation of one scripted flight from stand to stand, driven by simulated
/// seconds: the same scenario and the same updates give the same samples.
///
/// Threading: not thread-safe; the owner serialises every call.
class MockFlight {
 public:
  /// A path of great-circle segments.
  struct Leg {
    /// At least two.
    std::vector<LatLon> Points;
    /// Distance from the first point to each point along the path; the first is 0.
    std::vector<double> CumulativeKm;
    double LengthKm = 0;
    /// Bearing from the first to the second point.
    double StartBearing = 0;
    /// The final course at the last point.
    double EndBearing = 0;

    explicit Leg(std::vector<LatLon> points);

    struct Position {
      LatLon Point;
      double Heading = 0;
    };
    /// The point `km` along the path (limited to the path) and the course there.
    Position PositionAt(double km) const;
  };

  /// Pushback, taxi out, en route (runway to touchdown), landing roll, taxi in.
  using Legs = std::array<Leg, 5>;
  static constexpr int RouteLegIndex = 2;

  /// `startDay` in days since 0001-01-01: the flight reaches the scheduled off-block time of
  /// that day as pushback begins.
  MockFlight(std::shared_ptr<const MockScenario> scenario, std::int32_t startDay);

  /// Back to cold and dark at the origin stand, at flight time 0.
  void Reset();
  /// Runs the flight forward by `seconds`, in slices of at most 0.5 s.
  void Advance(double seconds);
  /// One slice of the step machine.
  void Update(double dt);
  /// Runs forward to the start of `step`, starting over first when the flight is already at or
  /// past it; gives up after 200,000 one-second slices.
  void JumpTo(MockStep step);
  /// The current sample.
  SimTelemetry Telemetry(bool paused, double rate) const;
  /// Km flown on the en-route leg: 0 before it, its length after it.
  double RouteKm() const;
  /// The point `km` along the en-route leg.
  LatLon RoutePointAt(double km) const;
  MockStep Step() const { return step_; }
  /// The flight clock: clock start plus the elapsed flight time (offset zero).
  DateTimeOffset FlightClock() const;
  const MockScenario& Scenario() const { return *scenario_; }
  const Legs& FlightLegs() const { return legs_; }

  static Legs BuildLegs(const MockScenario& scenario);
  /// Replaces each corner of the route by an arc of (at most) 3 km radius.
  static std::vector<LatLon> SmoothRoute(const std::vector<LatLon>& points);

 private:
  static constexpr int kPastLastLeg = 5;

  void Enter(MockStep step);
  void MoveAlongLegs(double dt);
  void SpeedProfile(double referenceElevationFt);
  double DescentProfileFt() const;
  Leg::Position PositionNow() const;
  void SetAllEngines(bool running);

  std::shared_ptr<const MockScenario> scenario_;
  Legs legs_;
  std::vector<bool> engines_;
  std::array<double, 4> doors_{};
  std::array<double, 4> doorTargets_{};
  DateTimeOffset clockStart_;
  double elapsed_ = 0;
  double stepElapsed_ = 0;
  double holdElapsed_ = 0;
  int legIndex_ = 0;
  double legKm_ = 0;
  double altitudeFt_ = 0;
  double verticalSpeedFpm_ = 0;
  double trueAirspeedKt_ = 0;
  double groundSpeedKt_ = 0;
  double windComponentKt_ = 0;
  MockStep step_ = MockStep::ColdAndDark;
  bool battery_ = false;
  bool seatbelts_ = false;
  bool noSmoking_ = false;
};

}  // namespace aislewing::sim
