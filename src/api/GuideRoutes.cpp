/*
 * Serves the guide body as JSON and its photos by index, taking both from functions the caller
 * hands in. Each handler owns the function moved out of `content`.
 */
#include "api/GuideRoutes.hpp"

#include <string>
#include <utility>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/PhotoAnswer.hpp"
#include "api/Result.hpp"

namespace aislewing::api {

namespace {

constexpr std::string_view GuideDefaultLanguage = "en";

}  // namespace

void MapGuideRoutes(RouteTable& routes, GuideContent content) {
  routes.MapGet("/api/guide", {Parameter::OptionalText("lang")},
                [body = std::move(content.Body)](const BoundRequest& bound) {
                  // Only an absent `lang` becomes "en"; a present but empty one (`?lang=`) reaches
                  // the body function as empty text.
                  const auto language =
                      bound.OptionalText("lang").value_or(std::string(GuideDefaultLanguage));
                  const auto answer = body(language);
                  return answer ? Result::Json(*answer) : Result::StatusOnly(404);
                });
  routes.MapGet("/api/guide/photos/{index:int}", {Parameter::RequiredInt32("index")},
                [photo = std::move(content.PhotoFile)](const BoundRequest& bound) {
                  return PhotoAnswer::Revalidated(photo(bound.Int32("index")));
                });
}

}  // namespace aislewing::api
