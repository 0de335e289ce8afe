/*
 * Solves great-circle problems on a sphere: angles come in as degrees, are worked on in radians
 * and go back as degrees. Intermediate builds on DistanceKm for the arc length, and the
 * normalisers bring computed bearings and longitudes back into range.
 */
#include "sim/Geo.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace aislewing::sim {

namespace {

constexpr double Pi = 3.141592653589793;

double ToRadians(double degrees) {
  return degrees * Pi / 180;
}
double ToDegrees(double radians) {
  return radians * 180 / Pi;
}
double Squared(double x) {
  return x * x;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const LatLon& value) {
  return os << "LatLon { Lat = " << value.Lat << ", Lon = " << value.Lon << " }";
}

// h is the squared sine of half the central angle, a form that stays accurate for points close
// together.
double Geo::DistanceKm(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = ToRadians(lat1);
  const double phi2 = ToRadians(lat2);
  const double lambda1 = ToRadians(lon1);
  const double lambda2 = ToRadians(lon2);
  const double h = Squared(std::sin((phi2 - phi1) / 2)) +
                   std::cos(phi1) * std::cos(phi2) * Squared(std::sin((lambda2 - lambda1) / 2));
  // Rounding can push h a hair above 1 for antipodal points; asin would give NaN there.
  return std::asin(std::min(1.0, std::sqrt(h))) * EarthDiameterKm;
}

double Geo::BearingDeg(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = ToRadians(lat1);
  const double phi2 = ToRadians(lat2);
  const double delta = ToRadians(lon2) - ToRadians(lon1);
  // atan2 keeps the quadrant but gives a signed angle: due west from the equator comes out as -90
  // and is normalised to 270.
  const double theta = std::atan2(
      std::sin(delta) * std::cos(phi2),
      std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(delta));
  return Normalize360(ToDegrees(theta));
}

LatLon Geo::Destination(double lat, double lon, double bearingDeg, double distanceKm) {
  // Distance as an angle at the Earth's centre: 6371 km is one radian.
  const double d = distanceKm / EarthRadiusKm;
  const double theta = ToRadians(bearingDeg);
  const double phi1 = ToRadians(lat);
  const double lambda1 = ToRadians(lon);
  const double phi2 =
      std::asin(std::sin(phi1) * std::cos(d) + std::cos(phi1) * std::sin(d) * std::cos(theta));
  const double lambda2 = lambda1 + std::atan2(std::sin(theta) * std::sin(d) * std::cos(phi1),
                                              std::cos(d) - std::sin(phi1) * std::sin(phi2));
  // A path may cross the date line: a longitude of 181 becomes -179.
  return {ToDegrees(phi2), Normalize180(ToDegrees(lambda2))};
}

LatLon Geo::Intermediate(double lat1, double lon1, double lat2, double lon2, double fraction) {
  const double d = DistanceKm(lat1, lon1, lat2, lon2) / EarthRadiusKm;
  // For coincident points sin(d) is zero and the weights below would divide by it.
  if (d < 1e-12) return {lat1, lon1};
  const double phi1 = ToRadians(lat1);
  const double phi2 = ToRadians(lat2);
  const double lambda1 = ToRadians(lon1);
  const double lambda2 = ToRadians(lon2);
  // Weights of the two end points as 3D vectors: fraction 0 gives a = 1 and b = 0, while the
  // middle of a 90 degree arc gives about 0.707 for both.
  const double a = std::sin((1 - fraction) * d) / std::sin(d);
  const double b = std::sin(fraction * d) / std::sin(d);
  const double x = a * std::cos(phi1) * std::cos(lambda1) + b * std::cos(phi2) * std::cos(lambda2);
  const double y = a * std::cos(phi1) * std::sin(lambda1) + b * std::cos(phi2) * std::sin(lambda2);
  const double z = a * std::sin(phi1) + b * std::sin(phi2);
  return {ToDegrees(std::atan2(z, std::sqrt(x * x + y * y))), ToDegrees(std::atan2(y, x))};
}

double Geo::Normalize360(double angleDeg) {
  // fmod keeps the sign of its first argument, so 360 is added for negative angles and the outer
  // fmod takes it off the others: -30 gives 330, and 30 goes through 390 back to 30.
  return std::fmod(std::fmod(angleDeg, 360) + 360, 360);
}

double Geo::Normalize180(double angleDeg) {
  // The 540 is a full turn plus the 180 subtracted again: 190 gives 730, then 10, then -170.
  return std::fmod(angleDeg + 540, 360) - 180;
}

}  // namespace aislewing::sim
