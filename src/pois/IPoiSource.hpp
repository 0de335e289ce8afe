#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pois/Poi.hpp"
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
  /// The full places of the candidates, in their order; candidates without any name are left out.
  virtual std::vector<Poi> Details(const std::vector<PoiCandidate>& candidates,
                                   std::stop_token stop) = 0;
  /// The place an airport (ICAO code) serves, with landmark photos; none when unknown.
  virtual std::optional<Poi> PlaceServed(const std::string& icao, std::stop_token stop) = 0;
  /// Intro texts of encyclopedia articles in one language, keyed by the title as asked for;
  /// titles without a usable text are absent.
  virtual std::map<std::string, std::string> Extracts(const std::string& language,
                                                      const std::vector<std::string>& titles,
                                                      std::stop_token stop) = 0;
};

}  // namespace aislewing::pois
