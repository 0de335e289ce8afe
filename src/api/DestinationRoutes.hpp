#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "api/RouteTable.hpp"
#include "destination/CityWeatherBody.hpp"
#include "destination/DestinationBody.hpp"

namespace aislewing::api {

/// What the destination and city-weather routes ask of their services.
struct DestinationContent {
  /// DestinationService::Body: none without a destination airport.
  std::function<std::optional<destination::DestinationBody>(std::string_view language)> Body;
  /// DestinationService::PhotoFile: none for an unknown index or an uncached file.
  std::function<std::optional<std::filesystem::path>(std::int32_t index)> PhotoFile;
  /// CityWeatherService::Body.
  std::function<destination::CityWeatherBody(std::string_view language)> CityWeather;
};

/// GET "/api/destination" (200 or 404 without a body), "/api/destination/photos/{index:int}"
/// (the cached image, revalidated on every use, or 404 never cached) and "/api/weather/cities"
/// (always 200). `lang` chooses the names' language, "en" when absent.
void MapDestinationRoutes(RouteTable& routes, DestinationContent content);

}  // namespace aislewing::api
