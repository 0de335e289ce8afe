#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "sim/Geo.hpp"

namespace aislewing::pois::detail {

/// Finds the route sample nearest to a place as an exhaustive search with sim::Geo::DistanceKm
/// would (the first of equally near samples, and its distance to the byte), without measuring the
/// great circle to every sample: straight-line chords through the globe, which are cheap and grow
/// with the great-circle distance, set aside every sample that cannot be the nearest.
///
/// Threading: immutable once built; any number of threads may search at once.
class NearestSample {
 public:
  explicit NearestSample(const std::vector<sim::LatLon>& samples);

  /// The index of the nearest sample and its distance in km; (0, distance to sample 0) as the
  /// exhaustive search gives for positions it cannot order (NaN). There must be a sample.
  std::pair<std::size_t, double> Find(double lat, double lon) const;

  /// The same by measuring every sample.
  static std::pair<std::size_t, double> Exhaustive(const std::vector<sim::LatLon>& samples,
                                                   double lat, double lon);

 private:
  std::vector<sim::LatLon> samples_;
  std::vector<double> x_;
  std::vector<double> y_;
  std::vector<double> z_;
  /// False when a sample lies off the globe's ordinary coordinates: every search is exhaustive.
  bool ordinary_ = true;
};

}  // namespace aislewing::pois::detail
