/*
 * Tests the great-circle functions in Geo: distance, bearing, destination, intermediate point and
 * angle normalisation. Angles are in degrees, distances in kilometres, on a sphere 12742 km
 * across. Expected values come from the circle's geometry where it is simple and from fixed
 * numbers elsewhere; some tests feed one function's result into another to see that they agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim/Geo.hpp"

namespace aislewing::sim {
namespace {

constexpr double Pi = 3.141592653589793;

struct Airport {
  double Lat;
  double Lon;
};
constexpr Airport Heathrow{51.4700, -0.4543};
constexpr Airport Kennedy{40.6413, -73.7781};
constexpr Airport Sydney{-33.9399, 151.1753};
constexpr Airport LosAngeles{33.9416, -118.4085};
constexpr Airport Gaulle{49.0097, 2.5479};

// The bearing is the course at From, clockwise from north; on a great circle it changes along the
// way.
struct RouteCase {
  const char* Name;
  Airport From;
  Airport To;
  double DistanceKm;
  double BearingDeg;
};

TEST(Geo, DistanceAndBearingOfKnownRoutes) {
  // The last two rows follow from the circumference, 12742 * Pi: a 360th of it is about 111.19 km,
  // a quarter about 10007.5 km.
  const RouteCase cases[] = {
      {"LHR-JFK", Heathrow, Kennedy, 5540.011317976541, 287.9431876080866},
      {"LAX-SYD", LosAngeles, Sydney, 12060.841865343848, 241.00168432247887},
      {"LHR-CDG", Heathrow, Gaulle, 346.9649658438284, 140.86705821582524},
      {"one degree of longitude on the equator", {0, 0}, {0, 1}, 12742 * Pi / 360, 90},
      {"equator to pole", {0, 0}, {90, 0}, 12742 * Pi / 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_NEAR(Geo::DistanceKm(c.From.Lat, c.From.Lon, c.To.Lat, c.To.Lon), c.DistanceKm, 1e-6);
    EXPECT_NEAR(Geo::BearingDeg(c.From.Lat, c.From.Lon, c.To.Lat, c.To.Lon), c.BearingDeg, 1e-9);
  }
}

TEST(Geo, DistanceIsZeroForOnePointAndHalfTheCircumferenceForAntipodes) {
  EXPECT_EQ(Geo::DistanceKm(51.47, -0.4543, 51.47, -0.4543), 0);
  EXPECT_NEAR(Geo::DistanceKm(0, 0, 0, 180), 12742 * Pi / 2, 1e-9);
  // Rounding pushes h to 1 + 2e-16 for these antipodes; the limit keeps the result finite.
  const double antipodal = Geo::DistanceKm(-87.5, 10, 87.5, -170);
  EXPECT_TRUE(std::isfinite(antipodal));
  EXPECT_NEAR(antipodal, 12742 * Pi / 2, 1e-6);
}

TEST(Geo, BearingOfTheCardinalDirectionsAndOfOnePoint) {
  EXPECT_DOUBLE_EQ(Geo::BearingDeg(0, 0, 0, 1), 90);
  EXPECT_DOUBLE_EQ(Geo::BearingDeg(0, 0, 1, 0), 0);
  EXPECT_DOUBLE_EQ(Geo::BearingDeg(0, 0, -1, 0), 180);
  // West has to come out as 270, not -90.
  EXPECT_DOUBLE_EQ(Geo::BearingDeg(0, 0, 0, -1), 270);
  // One point has no direction to itself. The result must be exactly 0, with no rounding leftover
  // turned into some angle, north and south of the equator.
  EXPECT_EQ(Geo::BearingDeg(47.5, 8.5, 47.5, 8.5), 0);
  EXPECT_EQ(Geo::BearingDeg(-33.9399, 151.1753, -33.9399, 151.1753), 0);
}

TEST(Geo, DestinationOfZeroDistanceIsTheStartWithItsLongitudeNormalised) {
  const LatLon same = Geo::Destination(51.47, -0.4543, 123, 0);
  EXPECT_NEAR(same.Lat, 51.47, 1e-12);
  EXPECT_NEAR(same.Lon, -0.4543, 1e-12);
  // Longitudes run from -180 up to but not including 180, so even a zero move turns 180 into -180.
  const LatLon wrapped = Geo::Destination(10, 180, 0, 0);
  EXPECT_NEAR(wrapped.Lon, -180, 1e-12);
}

TEST(Geo, DestinationAcrossTheAntimeridianWraps) {
  // 50 km on the equator is about 0.4497 degrees: 179.9 + 0.4497 = 180.3497, which wraps to
  // -179.6503.
  const LatLon p = Geo::Destination(0, 179.9, 90, 50);
  EXPECT_NEAR(p.Lat, 0, 1e-12);
  EXPECT_NEAR(p.Lon, -179.65033919704058, 1e-9);
}

TEST(Geo, DestinationLeavesTheLatitudeAsComputedAndRoundTripsWithDistanceAndBearing) {
  const LatLon p = Geo::Destination(51.47, -0.4543, 45, 100);
  EXPECT_NEAR(p.Lat, 52.10140885536429, 1e-9);
  EXPECT_NEAR(p.Lon, 0.5809601428264841, 1e-9);
  // Going back from the computed point must return the 100 km and 45 degrees put in.
  EXPECT_NEAR(Geo::DistanceKm(51.47, -0.4543, p.Lat, p.Lon), 100, 1e-9);
  EXPECT_NEAR(Geo::BearingDeg(51.47, -0.4543, p.Lat, p.Lon), 45, 1e-9);
}

TEST(Geo, IntermediateEndsAtItsPointsAndFollowsTheArc) {
  const LatLon start = Geo::Intermediate(Heathrow.Lat, Heathrow.Lon, Kennedy.Lat, Kennedy.Lon, 0);
  EXPECT_NEAR(start.Lat, Heathrow.Lat, 1e-9);
  EXPECT_NEAR(start.Lon, Heathrow.Lon, 1e-9);
  const LatLon end = Geo::Intermediate(Heathrow.Lat, Heathrow.Lon, Kennedy.Lat, Kennedy.Lon, 1);
  EXPECT_NEAR(end.Lat, Kennedy.Lat, 1e-9);
  EXPECT_NEAR(end.Lon, Kennedy.Lon, 1e-9);

  const double total = Geo::DistanceKm(Heathrow.Lat, Heathrow.Lon, Kennedy.Lat, Kennedy.Lon);
  const LatLon quarter =
      Geo::Intermediate(Heathrow.Lat, Heathrow.Lon, Kennedy.Lat, Kennedy.Lon, 0.25);
  // Both distances are needed: a point a quarter of the way from one end and three quarters from
  // the other can lie nowhere but on the arc.
  EXPECT_NEAR(Geo::DistanceKm(Heathrow.Lat, Heathrow.Lon, quarter.Lat, quarter.Lon), total / 4,
              1e-6);
  EXPECT_NEAR(Geo::DistanceKm(quarter.Lat, quarter.Lon, Kennedy.Lat, Kennedy.Lon), total * 3 / 4,
              1e-6);

  // Beyond the end the arc goes on: a fraction of 2 on the equator doubles the longitude.
  const LatLon beyond = Geo::Intermediate(0, 10, 0, 20, 2);
  EXPECT_NEAR(beyond.Lat, 0, 1e-9);
  EXPECT_NEAR(beyond.Lon, 30, 1e-9);
}

TEST(Geo, IntermediateLongitudeIsThatOfAtan2) {
  // Across the antimeridian the midpoint lies at 180, which atan2 gives as +180 (not -180).
  const LatLon middle = Geo::Intermediate(0, 170, 0, -170, 0.5);
  EXPECT_NEAR(std::abs(middle.Lon), 180, 1e-9);
  // 170 + 0.75 * 20 = 185, which is -175.
  const LatLon past = Geo::Intermediate(0, 170, 0, -170, 0.75);
  EXPECT_NEAR(past.Lon, -175, 1e-9);
}

TEST(Geo, IntermediateOfPointsCloserThanAboutSixMicrometresIsPointOne) {
  const double lat1 = 51.47;
  const double lon1 = -0.4543;
  const double lat2 = 51.47 + 1e-11;  // about 1 micrometre north
  // Makes sure the points still differ in the distance formula; otherwise the loop would just test
  // two identical points.
  ASSERT_GT(Geo::DistanceKm(lat1, lon1, lat2, lon1), 0);
  // Even a fraction of 7 must not extrapolate here: the result is point one to the last bit.
  for (double fraction : {0.0, 0.5, 1.0, 7.0}) {
    EXPECT_EQ(Geo::Intermediate(lat1, lon1, lat2, lon1, fraction), (LatLon{lat1, lon1}));
  }
}

TEST(Geo, NormalizeAnglesIntoTheirRanges) {
  struct Case {
    double Angle;
    double To360;
    double To180;
  };
  // Normalize360 gives 0 up to but not including 360, Normalize180 gives -180 up to but not
  // including 180. So 180 becomes -180, and -540 becomes 180 and -180.
  const Case cases[] = {
      {0, 0, 0},        {-0.0, 0, 0},      {360, 0, 0},           {-1, 359, -1},
      {720, 0, 0},      {-30, 330, -30},   {180, 180, -180},      {190, 190, -170},
      {-190, 170, 170}, {-540, 180, -180}, {539.5, 179.5, 179.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Angle);
    EXPECT_EQ(Geo::Normalize360(c.Angle), c.To360);
    // -0.0 equals 0 in the check above, so a negative zero is seen through its sign bit alone.
    EXPECT_FALSE(std::signbit(Geo::Normalize360(c.Angle)));
    EXPECT_EQ(Geo::Normalize180(c.Angle), c.To180);
  }
}

}  // namespace
}  // namespace aislewing::sim
