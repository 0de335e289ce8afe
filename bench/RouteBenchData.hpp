#pragma once

// The long route the place benchmarks share: a great circle of 10 000 km from Lisbon heading
// east-north-east, one point every 100 km.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "sim/Geo.hpp"

namespace aislewing::bench {

struct RouteBenchData {
  static constexpr double RouteKm = 10'000;
  static constexpr double StepKm = 100;

  static const std::vector<sim::LatLon>& Route() {
    static const std::vector<sim::LatLon> route = [] {
      std::vector<sim::LatLon> points{{38.7, -9.1}};
      for (double km = StepKm; km <= RouteKm; km += StepKm) {
        points.push_back(sim::Geo::Destination(38.7, -9.1, 70, km));
      }
      return points;
    }();
    return route;
  }

  /// The point at `km` along the route and the route's direction there.
  static std::pair<sim::LatLon, double> Along(double km) {
    using sim::Geo;
    const auto& route = Route();
    const auto i = std::min(route.size() - 2, static_cast<std::size_t>(km / StepKm));
    const double f = km / StepKm - static_cast<double>(i);
    const sim::LatLon& a = route[i];
    const sim::LatLon& b = route[i + 1];
    return {Geo::Intermediate(a.Lat, a.Lon, b.Lat, b.Lon, f),
            Geo::BearingDeg(a.Lat, a.Lon, b.Lat, b.Lon)};
  }
};

}  // namespace aislewing::bench
