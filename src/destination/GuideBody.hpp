#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "destination/GuidePartBody.hpp"

namespace aislewing::destination {

/// The destination guide in one language, as GET /api/guide answers it.
struct GuideBody {
  /// The same number the guide part of the seat state carries.
  std::int32_t Version = 0;
  std::string CityId;
  std::string City;
  std::optional<std::string> Country;
  std::optional<std::string> Region;
  std::vector<std::string> Overview;
  std::string Article;
  std::vector<GuidePartBody> Parts;
  std::vector<std::string> Attribution;
};
AISLEWING_WIRE_RECORD(GuideBody, Version, CityId, City, Country, Region, Overview, Article, Parts,
                      Attribution)

}  // namespace aislewing::destination
