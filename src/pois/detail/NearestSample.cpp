#include "pois/detail/NearestSample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace aislewing::pois::detail {

namespace {

/// Both measures stay within a metre of the true great circle for ordinary coordinates (the
/// worst case, near the antipode, loses under half a metre to rounding), so every sample whose
/// chord is within this band of the shortest chord's distance is measured exactly. Anything wider
/// than a few metres only costs a few more exact measurements.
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
  const auto chord2 = [&](std::size_t k) {
    const double dx = x_[k] - px;
    const double dy = y_[k] - py;
    const double dz = z_[k] - pz;
    return dx * dx + dy * dy + dz * dz;
  };
  double shortest = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < x_.size(); ++k) shortest = std::min(shortest, chord2(k));

  // The chord of the band's far edge: a chord c spans 2R·asin(c/2) of great circle.
  const double diameter = 2 * sim::Geo::EarthRadiusKm;
  const double reach =
      diameter * std::asin(std::min(1.0, std::sqrt(shortest) / 2)) + BandKm;
  const double halfAngle = reach / diameter;
  const double limit = halfAngle >= std::numbers::pi / 2
                           ? std::numeric_limits<double>::infinity()
                           : 4 * std::sin(halfAngle) * std::sin(halfAngle);

  std::size_t nearest = 0;
  double best = 0;
  bool any = false;
  for (std::size_t k = 0; k < x_.size(); ++k) {
    if (chord2(k) > limit) continue;
    const double km = sim::Geo::DistanceKm(samples_[k].Lat, samples_[k].Lon, lat, lon);
    if (!any || km < best) {
      nearest = k;
      best = km;
      any = true;
    }
  }
  return {nearest, best};
}

}  // namespace aislewing::pois::detail
