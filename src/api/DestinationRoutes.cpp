#include "api/DestinationRoutes.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

namespace {

constexpr std::string_view DefaultLanguage = "en";

std::string LanguageOf(const BoundRequest& bound) {
  return bound.OptionalText("lang").value_or(std::string(DefaultLanguage));
}

/// The cached image as the photo routes answer it; 404 never cached when the file is gone.
Result PhotoAnswer(const std::optional<std::filesystem::path>& path) {
  if (path) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(*path, error);
    if (!error) {
      try {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(written).time_since_epoch());
        Result result = Result::PhysicalFile(*path, "image/jpeg", seconds.count());
        result.Headers.Set("Cache-Control", "no-cache");
        result.Headers.Set("X-Content-Type-Options", "nosniff");
        return result;
      } catch (const std::filesystem::filesystem_error&) {
        // Trimmed from the cache between the lookup and the read: answered as missing.
      }
    }
  }
  Result missing = Result::StatusOnly(404);
  missing.Headers.Set("Cache-Control", "no-store");
  return missing;
}

}  // namespace

void MapDestinationRoutes(RouteTable& routes, DestinationContent content) {
  routes.MapGet("/api/destination", {Parameter::OptionalText("lang")},
                [body = content.Body](const BoundRequest& bound) {
                  const auto answer = body(LanguageOf(bound));
                  return answer ? Result::Json(*answer) : Result::StatusOnly(404);
                });
  routes.MapGet("/api/weather/cities", {Parameter::OptionalText("lang")},
                [cities = content.CityWeather](const BoundRequest& bound) {
                  return Result::Json(cities(LanguageOf(bound)));
                });
  routes.MapGet("/api/destination/photos/{index:int}", {Parameter::RequiredInt32("index")},
                [photo = content.PhotoFile](const BoundRequest& bound) {
                  return PhotoAnswer(photo(bound.Int32("index")));
                });
}

}  // namespace aislewing::api
