#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "destination/FoundListing.hpp"
#include "destination/GuideArticle.hpp"
#include "destination/GuideData.hpp"
#include "destination/ItemFame.hpp"
#include "pois/PoiCandidate.hpp"

namespace aislewing::destination {

/// Turns parsed travel-wiki articles into the parts of a destination guide: overview, airport
/// text, sights, tours, hotels and restaurants by price band, the country's places and the order
/// of the guide's photos. Pure functions with stable sorts; every text length counts UTF-16 code
/// units.
///
/// Threading: stateless; callable from any thread.
struct GuideBuilder {
  GuideBuilder() = delete;

  using Fame = std::map<std::string, ItemFame, std::less<>>;
  /// Latitude and longitude in degrees by article title.
  using Coordinates = std::map<std::string, std::pair<double, double>, std::less<>>;

  static const std::vector<std::string_view>& LargeCountries();
  /// Section title and listing type, in order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& SectionKinds();
  /// Band and the sub-section titles that name it, in order.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>&
  PriceBands();

  static std::vector<std::string> Overview(const WikiSection& root);
  static std::vector<std::string> Paragraphs(std::string_view body);
  static std::string WithoutListings(std::string_view body);
  static std::optional<GuideTextPart> AirportText(const GuideArticle* airport,
                                                  const GuideArticle& city);
  /// The nearest (at most 3) titles with usable coordinates, nearest first.
  static std::vector<std::string> Nearest(const std::vector<std::string>& titles,
                                          const Coordinates& coordinates, double lat, double lon);
  static std::string ShortTitle(std::string_view title);
  static std::vector<FoundListing> Listings(
      const std::vector<std::shared_ptr<const GuideArticle>>& articles);
  static std::vector<FoundListing> Distinct(const std::vector<FoundListing>& found);
  static std::vector<GuideItem> Sights(const std::vector<FoundListing>& found, const Fame& fame);
  static std::vector<GuideItem> Tours(const std::vector<FoundListing>& found, const Fame& fame);
  static std::vector<GuideGroup> Groups(const std::vector<FoundListing>& found,
                                        std::string_view type, std::string_view kind, double lat,
                                        double lon, const Fame& fame);
  /// `maxKm` may be infinite (no limit).
  static std::vector<GuideGroup> Country(const std::vector<pois::PoiCandidate>& candidates,
                                         double lat, double lon, double maxKm);
  /// (item key, file names) in the order the guide's photos are looked up; at most 20.
  static std::vector<std::pair<std::string, std::vector<std::string>>> PhotoOrder(
      const GuideData& guide);
};

}  // namespace aislewing::destination
