/*
 * Serves destination facts, city weather and photos through three functions, so the routes know
 * nothing of the services behind them. Each handler copies just the function it calls, and the
 * record itself need not outlive the mapping.
 */
#include "api/DestinationRoutes.hpp"

#include <utility>

#include "api/BoundRequest.hpp"
#include "api/CachedImageAnswer.hpp"
#include "api/Parameter.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

namespace {

constexpr std::string_view DefaultLanguage = "en";

// Only an absent language falls back to the default; any other text is passed on as sent.
std::string LanguageOf(const BoundRequest& bound) {
  return bound.OptionalText("lang").value_or(std::string(DefaultLanguage));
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
                  // With "no-cache" a browser may keep the photo but must ask again before using
                  // it; a lookup without a file becomes the 404 inside CachedImageAnswer.
                  return CachedImageAnswer(photo(bound.Int32("index")), "image/jpeg", "no-cache");
                });
}

}  // namespace aislewing::api
