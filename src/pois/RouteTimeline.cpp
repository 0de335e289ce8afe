/*
 * Builds two parallel lists, distance and minutes, and looks up one from the other by linear
 * interpolation. Build sums the distances first because the fallback timing spreads the total time
 * over them. Interpolate serves both directions, so neither list may decrease.
 */
#include "pois/RouteTimeline.hpp"

#include <algorithm>

namespace aislewing::pois {
namespace {

bool UsableTimes(const std::optional<std::vector<double>>& seconds, std::size_t points) {
  if (!seconds || seconds->size() != points) return false;
  for (std::size_t i = 1; i < seconds->size(); ++i) {
    // Written as negated comparisons so that a NaN fails too. {0, 60, 60} passes; {0, 0, 60} does
    // not, as its second point has no time.
    if (!((*seconds)[i] > 0) || !((*seconds)[i] >= (*seconds)[i - 1])) return false;
  }
  return true;
}

}  // namespace

RouteTimeline RouteTimeline::Build(const std::vector<sim::LatLon>& points,
                                   const std::optional<std::vector<double>>& cumulativeSeconds,
                                   std::optional<double> plannedAirSeconds) {
  if (points.empty()) return RouteTimeline({0, 0}, {0, 0});
  std::vector<double> km(points.size(), 0.0);
  for (std::size_t i = 1; i < points.size(); ++i) {
    km[i] = km[i - 1] + sim::Geo::DistanceKm(points[i - 1].Lat, points[i - 1].Lon, points[i].Lat,
                                             points[i].Lon);
  }
  std::vector<double> minutes(points.size(), 0.0);
  if (UsableTimes(cumulativeSeconds, points.size())) {
    for (std::size_t i = 0; i < points.size(); ++i) minutes[i] = (*cumulativeSeconds)[i] / 60;
  } else {
    const double totalKm = km.back();
    // Without a planned time, 390 km at 780 km/h gives 30 minutes.
    const double total = plannedAirSeconds && *plannedAirSeconds > 0
                             ? *plannedAirSeconds / 60
                             : totalKm / DefaultSpeedKmh * 60;
    // A route of no length keeps its zeros, which avoids dividing by zero.
    if (totalKm > 0) {
      for (std::size_t i = 0; i < points.size(); ++i) minutes[i] = km[i] / totalKm * total;
    }
  }
  // A lone point is doubled to keep two entries in each list.
  if (points.size() == 1) return RouteTimeline({0, 0}, {0, minutes[0]});
  return RouteTimeline(std::move(km), std::move(minutes));
}

double RouteTimeline::Interpolate(std::span<const double> xs, std::span<const double> ys,
                                  double x) {
  if (xs.empty() || ys.size() < xs.size()) return 0;
  if (x <= xs[0]) return ys[0];
  // The first i with x <= xs[i]; xs never decreases, so a binary search finds it.
  const auto at = std::lower_bound(xs.begin() + 1, xs.end(), x);
  if (at == xs.end()) return ys[xs.size() - 1];
  const auto i = static_cast<std::size_t>(at - xs.begin());
  const double span = xs[i] - xs[i - 1];
  if (span <= 0) return ys[i];
  // With xs 0 and 10 and ys 0 and 2, x = 5 gives 1.
  return ys[i - 1] + (x - xs[i - 1]) * (ys[i] - ys[i - 1]) / span;
}

}  // namespace aislewing::pois
