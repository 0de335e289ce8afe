#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pois/detail/NearestSample.hpp"
#include "sim/Geo.hpp"

namespace aislewing::pois::detail {
namespace {

using sim::Geo;
using sim::LatLon;

void ExpectSameAsExhaustive(const std::vector<LatLon>& samples, double lat, double lon) {
  const NearestSample search(samples);
  const auto found = search.Find(lat, lon);
  const auto expected = NearestSample::Exhaustive(samples, lat, lon);
  EXPECT_EQ(found.first, expected.first) << lat << " " << lon;
  if (std::isnan(expected.second)) {
    EXPECT_TRUE(std::isnan(found.second));
  } else {
    EXPECT_EQ(found.second, expected.second) << lat << " " << lon;
  }
}

// Samples every `stepKm` along great circles through `points`, as a route is sampled.
std::vector<LatLon> Sampled(const std::vector<LatLon>& points, double stepKm) {
  std::vector<LatLon> samples{points.front()};
  for (std::size_t i = 1; i < points.size(); ++i) {
    const LatLon& a = points[i - 1];
    const LatLon& b = points[i];
    const double d = Geo::DistanceKm(a.Lat, a.Lon, b.Lat, b.Lon);
    const int n = std::max(1, static_cast<int>(std::ceil(d / stepKm)));
    for (int j = 1; j <= n; ++j) {
      samples.push_back(Geo::Intermediate(a.Lat, a.Lon, b.Lat, b.Lon, static_cast<double>(j) / n));
    }
  }
  return samples;
}

TEST(NearestSample, FindsWhatMeasuringEverySampleFinds) {
  std::mt19937 random(2026);
  std::uniform_real_distribution<double> lat(-90, 90);
  std::uniform_real_distribution<double> lon(-180, 180);
  std::uniform_real_distribution<double> near(-3, 3);
  std::uniform_real_distribution<double> unit(0, 1);
  const std::vector<std::vector<LatLon>> routes = {
      // Across the antimeridian, over both poles, along the equator, a single point, a route
      // that doubles back over its own samples (equal distances: the first sample wins).
      {{50, 170}, {55, -170}, {40, -150}},
      {{80, 0}, {89.9, 90}, {80, 180}, {-89.99, -45}, {-70, 100}},
      {{0, -179.5}, {0, 179.5}, {0, 100}},
      {{12.5, 45.25}},
      {{10, 10}, {10, 20}, {10, 10}, {10, 20}},
      {{-33.9, 151.2}, {51.5, -0.1}},
  };
  for (const auto& points : routes) {
    const auto samples = Sampled(points, 25);
    for (int i = 0; i < 400; ++i) {
      // Around a sample (within the corridor's reach), near the poles, anywhere, or at the far
      // side of the globe from a sample.
      const LatLon& at = samples[static_cast<std::size_t>(random()) % samples.size()];
      switch (i % 5) {
        case 0:
        case 1:
          ExpectSameAsExhaustive(samples, std::clamp(at.Lat + near(random), -90.0, 90.0),
                                 at.Lon + near(random));
          break;
        case 2:
          ExpectSameAsExhaustive(samples, (unit(random) < 0.5 ? 90 : -90) * (1 - unit(random) / 100),
                                 lon(random));
          break;
        case 3:
          ExpectSameAsExhaustive(samples, lat(random), lon(random));
          break;
        default:
          ExpectSameAsExhaustive(samples, -at.Lat + near(random) / 1000,
                                 Geo::Normalize180(at.Lon + 180) + near(random) / 1000);
          break;
      }
    }
    // Exactly on a sample, exactly opposite one, and at the poles.
    for (const LatLon& at : {samples.front(), samples.back()}) {
      ExpectSameAsExhaustive(samples, at.Lat, at.Lon);
      ExpectSameAsExhaustive(samples, -at.Lat, Geo::Normalize180(at.Lon + 180));
    }
    ExpectSameAsExhaustive(samples, 90, 0);
    ExpectSameAsExhaustive(samples, -90, 123);
  }
}

TEST(NearestSample, PositionsOffTheGlobeAreMeasuredOneByOne) {
  const std::vector<LatLon> samples = {{0, 0}, {0, 1}, {0, 2}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [lat, lon] : std::vector<std::pair<double, double>>{
           {nan, 1}, {0, nan}, {95, 1}, {0, 721}, {0, std::numeric_limits<double>::infinity()}}) {
    ExpectSameAsExhaustive(samples, lat, lon);
  }
  ExpectSameAsExhaustive({{0, 0}, {100, 1}, {0, 2}}, 0, 1.2);
  ExpectSameAsExhaustive({{0, 0}, {nan, 1}, {0, 2}}, 0, 1.2);
}

}  // namespace
}  // namespace aislewing::pois::detail
