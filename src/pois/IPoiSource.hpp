#pragma once

#include <stop_token>
#include <vector>

#include "pois/PoiCandidate.hpp"
#include "sim/Geo.hpp"

namespace aislewing::pois {

/// Where the places along a route come from. Failures of the outside service reach the caller as
/// PoiSourceError.
class IPoiSource {
 public:
  virtual ~IPoiSource() = default;
  /// The places within `km` of the route (points in degrees), in the order the service named them.
  virtual std::vector<PoiCandidate> Candidates(const std::vector<sim::LatLon>& route, double km,
                                               std::stop_token stop) = 0;
};

}  // namespace aislewing::pois
