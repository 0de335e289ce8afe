#pragma once

#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "destination/GuideTextSection.hpp"

namespace aislewing::destination {

/// A guide text taken from one travel-wiki article (the way from the airport into the city).
struct GuideTextPart {
  /// The article the text comes from.
  std::string Article;
  std::vector<GuideTextSection> Sections;
};
AISLEWING_WIRE_RECORD(GuideTextPart, Article, Sections)

}  // namespace aislewing::destination
