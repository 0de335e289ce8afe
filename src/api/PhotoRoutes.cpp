#include "api/PhotoRoutes.hpp"

#include <chrono>
#include <utility>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/PhotoAnswer.hpp"

namespace aislewing::api {
namespace {

constexpr std::string_view NoWaitSize = "small";

}  // namespace

void MapPhotoRoutes(RouteTable& routes, pois::PhotoService& photos) {
  routes.MapGet(
      "/api/photos/{id}", {Parameter::RequiredText("id"), Parameter::OptionalText("size")},
      [&photos](const BoundRequest& bound) {
        const auto size = bound.OptionalText("size");
        const Clock::Duration wait = size && *size == NoWaitSize
                                         ? Clock::Duration::zero()
                                         : Clock::Duration(pois::PhotoService::SeatWait);
        const auto path = photos.FileAsync(bound.Text("id"), wait, bound.Abort());
        if (!path) return PhotoAnswer::Missing();
        auto answer = PhotoAnswer::FromFile(*path, "public, max-age=86400");
        if (!answer) {
          // Gone or unreadable: forget it so that it is fetched again.
          photos.Forget(*path);
          return PhotoAnswer::Missing();
        }
        return std::move(*answer);
      });
}

}  // namespace aislewing::api
