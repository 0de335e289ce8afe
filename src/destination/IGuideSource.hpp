#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "destination/ItemFame.hpp"
#include "destination/ItemLinks.hpp"
#include "destination/WikiArticle.hpp"
#include "pois/PoiCandidate.hpp"

namespace aislewing::destination {

/// Where the destination guide's facts come from: the travel wiki's articles and coordinates, and
/// the knowledge base's airport item, labels, links, fame and country places. Failures of the
/// outside services (HTTP errors, unreadable answers, a missing required member) and cancellation
/// reach the caller as exceptions; the guide service catches them and retries the build later.
class IGuideSource {
 public:
  virtual ~IGuideSource() = default;
  /// The knowledge-base item ("Q" and digits) of the airport with this ICAO code, or none. A code
  /// that is not four capital letters or digits gives none without a request.
  virtual std::optional<std::string> Airport(const std::string& icao, std::stop_token stop) = 0;
  /// Labels (with `withLabels`) and article titles of the items; ids that are not item ids are
  /// left out. Keys compare ordinally.
  virtual std::map<std::string, ItemLinks> Links(const std::vector<std::string>& ids,
                                                 bool withLabels, std::stop_token stop) = 0;
  /// A travel-wiki article after redirects, or none when the wiki has no such page.
  virtual std::optional<WikiArticle> Article(const std::string& title, std::stop_token stop) = 0;
  /// Coordinates (latitude, longitude in degrees) by the title as asked for; titles without
  /// coordinates are absent.
  virtual std::map<std::string, std::pair<double, double>> Coordinates(
      const std::vector<std::string>& titles, std::stop_token stop) = 0;
  /// Sitelink counts and page images of the items.
  virtual std::map<std::string, ItemFame> Fame(const std::vector<std::string>& ids,
                                               std::stop_token stop) = 0;
  /// The city's region (or none) and the places of its region or country farther than `km` from
  /// it, as the knowledge-base place source answers them.
  virtual std::pair<std::optional<std::string>, std::vector<pois::PoiCandidate>> CountryCandidates(
      const std::string& cityId, bool byRegion, double lat, double lon, double km,
      std::stop_token stop) = 0;
};

}  // namespace aislewing::destination
