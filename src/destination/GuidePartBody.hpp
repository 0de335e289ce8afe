#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "destination/GuideGroupBody.hpp"
#include "destination/GuideTextSection.hpp"
#include "pois/PhotoCredit.hpp"

namespace aislewing::destination {

/// One part of the guide: "airport" (running text and a photo, no groups), or "sights",
/// "hotels", "restaurants" and "country" (groups only).
struct GuidePartBody {
  std::string Id;
  /// The travel-wiki articles the part's text comes from, each once.
  std::vector<std::string> Articles;
  std::optional<std::vector<GuideTextSection>> Text;
  std::vector<GuideGroupBody> Groups;
  std::optional<std::int32_t> Photo;
  std::optional<pois::PhotoCredit> PhotoCredit;
};
AISLEWING_WIRE_RECORD(GuidePartBody, Id, Articles, Text, Groups, Photo, PhotoCredit)

}  // namespace aislewing::destination
