#include "pois/detail/NearestSample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace aislewing::pois::detail {

namespace {

/// Both measures stay within a metre of the true great circle for ordinary coordinates (the
/// worst case, near the antipode, loses under half a metre to rounding), so the exactly nearest
/// sample's chord always lies within this band of the shortest chord's distance, and every sample
/// there is measured exactly. With samples 25 km apart the band rarely holds more than two.
constexpr double BandKm = 1;

/// Coordinates for which both measures describe the same sphere: latitudes within the poles,
/// longitudes within two turns (beyond, the two ways of reducing an angle drift apart).
bool Ordinary(double lat, double lon) {
  return std::abs(lat) <= 90 && std::abs(lon) <= 360;
}

double Radians(double degrees) {
  return degrees * std::numbers::pi / 180;
}

}  // namespace

NearestSample::NearestSample(const std::vector<sim::LatLon>& samples) : samples_(samples) {
  x_.reserve(samples.size());
  y_.reserve(samples.size());
  z_.reserve(samples.size());
  for (const sim::LatLon& sample : samples) {
    ordinary_ = ordinary_ && Ordinary(sample.Lat, sample.Lon);
    const double phi = Radians(sample.Lat);
    const double lambda = Radians(sample.Lon);
    x_.push_back(std::cos(phi) * std::cos(lambda));
    y_.push_back(std::cos(phi) * std::sin(lambda));
    z_.push_back(std::sin(phi));
  }
}

std::pair<std::size_t, double> NearestSample::Exhaustive(const std::vector<sim::LatLon>& samples,
                                                         double lat, double lon) {
  std::size_t nearest = 0;
  double best = 0;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const double km = sim::Geo::DistanceKm(samples[k].Lat, samples[k].Lon, lat, lon);
    if (k == 0 || km < best) {
      nearest = k;
      best = km;
    }
  }
  return {nearest, best};
}

std::pair<std::size_t, double> NearestSample::Find(double lat, double lon) const {
  if (!ordinary_ || !Ordinary(lat, lon)) return Exhaustive(samples_, lat, lon);
  const double phi = Radians(lat);
  const double lambda = Radians(lon);
  const double px = std::cos(phi) * std::cos(lambda);
  const double py = std::cos(phi) * std::sin(lambda);
  const double pz = std::sin(phi);
  // The squared chord to a sample, on the unit sphere.
  const auto chord2 = [&](std::size_t at) {
    const double dx = x_[at] - px;
    const double dy = y_[at] - py;
    const double dz = z_[at] - pz;
    return dx * dx + dy * dy + dz * dz;
  };
  // Four running minima, so that the comparisons need not wait for one another.
  constexpr double Infinite = std::numeric_limits<double>::infinity();
  std::array<double, 4> shortests = {Infinite, Infinite, Infinite, Infinite};
  std::size_t k = 0;
  for (; k + 4 <= x_.size(); k += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      shortests[lane] = std::min(shortests[lane], chord2(k + lane));
    }
  }
  for (; k < x_.size(); ++k) shortests[0] = std::min(shortests[0], chord2(k));
  const double shortest =
      std::min(std::min(shortests[0], shortests[1]), std::min(shortests[2], shortests[3]));

  // The chord of the band's far edge: a chord c spans 2R·asin(c/2) of great circle.
  const double diameter = 2 * sim::Geo::EarthRadiusKm;
  const double reach = diameter * std::asin(std::min(1.0, std::sqrt(shortest) / 2)) + BandKm;
  const double halfAngle = reach / diameter;
  const double limit = halfAngle >= std::numbers::pi / 2
                           ? std::numeric_limits<double>::infinity()
                           : 4 * std::sin(halfAngle) * std::sin(halfAngle);

  std::size_t nearest = 0;
  double best = 0;
  bool any = false;
  for (std::size_t i = 0; i < x_.size(); ++i) {
    if (chord2(i) > limit) continue;
    const double km = sim::Geo::DistanceKm(samples_[i].Lat, samples_[i].Lon, lat, lon);
    if (!any || km < best) {
      nearest = i;
      best = km;
      any = true;
    }
  }
  // The shortest chord's own sample always lies within the band; this only guards the reasoning.
  if (!any) return Exhaustive(samples_, lat, lon);
  return {nearest, best};
}

}  // namespace aislewing::pois::detail
