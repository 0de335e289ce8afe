#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sim/Geo.hpp"

namespace aislewing::pois {

/// Distance along the route against minutes after departure, one entry per route point (at
/// least two). Immutable once built.
class RouteTimeline {
 public:
  /// The cruise speed that times a route without usable times, km/h.
  static constexpr double DefaultSpeedKmh = 780;

  /// Km are the cumulative great-circle distances. Minutes come from the per-point seconds when
  /// they fit (one per point, non-decreasing, all after the first above 0); else from the planned
  /// air seconds (when above 0) or 780 km/h, spread in proportion to distance.
  static RouteTimeline Build(const std::vector<sim::LatLon>& points,
                             const std::optional<std::vector<double>>& cumulativeSeconds,
                             std::optional<double> plannedAirSeconds);

  /// Piecewise-linear lookup of x in xs (non-decreasing), clamped to the ends.
  static double Interpolate(std::span<const double> xs, std::span<const double> ys, double x);

  const std::vector<double>& Km() const { return km_; }
  const std::vector<double>& Minutes() const { return minutes_; }
  /// Minutes after departure at a distance along the route.
  double MinutesAt(double km) const { return Interpolate(km_, minutes_, km); }
  /// Distance along the route at a time after departure.
  double KmAt(double minutes) const { return Interpolate(minutes_, km_, minutes); }

 private:
  RouteTimeline(std::vector<double> km, std::vector<double> minutes)
      : km_(std::move(km)), minutes_(std::move(minutes)) {}

  std::vector<double> km_;
  std::vector<double> minutes_;
};

}  // namespace aislewing::pois
