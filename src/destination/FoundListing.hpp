#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "destination/GuideArticle.hpp"
#include "destination/WikiListing.hpp"

namespace aislewing::destination {

/// One listing found in an article.
struct FoundListing {
  WikiListing Listing;
  /// The article it was found in.
  std::shared_ptr<const GuideArticle> From;
  /// The listing type of the section it stood in: "see", "do", "eat" or "sleep".
  std::string Section;
  /// The title of the sub-section it stood under; none in the section's own body.
  std::optional<std::string> Heading;
  /// Its position in finding order.
  std::int32_t Order = 0;

  friend bool operator==(const FoundListing&, const FoundListing&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FoundListing& value) {
    return os << "FoundListing { Listing = " << value.Listing
              << ", From = " << (value.From ? value.From->Title : "") << ", Section = "
              << value.Section << ", Heading = " << value.Heading.value_or("")
              << ", Order = " << value.Order << " }";
  }
};

}  // namespace aislewing::destination
