#pragma once

#include <iosfwd>

namespace aislewing::sim {

/// A position on the sphere in degrees, latitude positive north, longitude positive east.
struct LatLon {
  double Lat = 0;
  double Lon = 0;

  friend bool operator==(const LatLon&, const LatLon&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LatLon& value);
};

/// Geodesy on a spherical Earth, shared by the whole bridge. Angles in degrees, distances in km.
/// Stateless; every function may be called from any thread.
struct Geo {
  Geo() = delete;

  /// Mean Earth radius used for destination and interpolation.
  static constexpr double EarthRadiusKm = 6371;
  /// Twice the radius, the factor of the haversine distance.
  static constexpr double EarthDiameterKm = 12742;
  /// Kilometres in one nautical mile.
  static constexpr double KmPerNm = 1.852;

  /// Great-circle distance (haversine).
  static double DistanceKm(double lat1, double lon1, double lat2, double lon2);
  /// Initial great-circle bearing from point 1 to point 2 in [0, 360); 0 for identical points.
  static double BearingDeg(double lat1, double lon1, double lat2, double lon2);
  /// The point reached from (lat, lon) along the initial bearing after the distance; the
  /// longitude is normalised into [-180, 180), the latitude is not normalised.
  static LatLon Destination(double lat, double lon, double bearingDeg, double distanceKm);
  /// The point at `fraction` of the great-circle arc from point 1 to point 2; fractions outside
  /// [0, 1] extrapolate. Point 1 itself when the points are closer than about 6 micrometres.
  static LatLon Intermediate(double lat1, double lon1, double lat2, double lon2, double fraction);
  /// The angle in [0, 360).
  static double Normalize360(double angleDeg);
  /// The angle in [-180, 180) for every angle from -540 on; 180 gives -180.
  static double Normalize180(double angleDeg);
};

}  // namespace aislewing::sim
