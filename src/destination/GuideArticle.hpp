#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "destination/WikiSection.hpp"

namespace aislewing::destination {

/// One parsed travel-wiki article.
struct GuideArticle {
  /// The title as the travel wiki returned it.
  std::string Title;
  /// For a district article the short district name; none for the city and airport articles.
  std::optional<std::string> District;
  WikiSection Root;

  friend bool operator==(const GuideArticle&, const GuideArticle&) = default;
  friend std::ostream& operator<<(std::ostream& os, const GuideArticle& value) {
    return os << "GuideArticle { Title = " << value.Title
              << ", District = " << value.District.value_or("") << ", Root = " << value.Root
              << " }";
  }
};

}  // namespace aislewing::destination
