#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "api/RouteTable.hpp"
#include "destination/GuideBody.hpp"

namespace aislewing::api {

/// What the guide routes ask of the guide service.
struct GuideContent {
  /// GuideService::Body: none without a guide with its city article.
  std::function<std::optional<destination::GuideBody>(std::string_view language)> Body;
  /// GuideService::PhotoFile: none for an unknown index or a photo not downloaded yet.
  std::function<std::optional<std::filesystem::path>(std::int32_t index)> PhotoFile;
};

/// GET "/api/guide" (200, or 404 without a body) in the language `lang` ("en" when absent), and
/// "/api/guide/photos/{index:int}" (the cached image, revalidated on every use, or 404 never
/// cached).
void MapGuideRoutes(RouteTable& routes, GuideContent content);

}  // namespace aislewing::api
