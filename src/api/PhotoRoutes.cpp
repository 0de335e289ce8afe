#include "api/PhotoRoutes.hpp"

#include <sys/stat.h>

#include <chrono>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/Result.hpp"
#include "common/OutsideFile.hpp"

namespace aislewing::api {
namespace {

constexpr std::string_view NoWaitSize = "small";
constexpr std::string_view ImageType = "image/jpeg";
/// No photo the cache keeps is larger than a download may be.
constexpr std::size_t MaxPhotoBytes = 25 * 1024 * 1024;

Result Missing() {
  Result result = Result::StatusOnly(404);
  result.Headers.Set("Cache-Control", "no-store");
  return result;
}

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
        if (!path) return Missing();
        std::string bytes;
        struct stat info {};
        try {
          // One open for the time and the bytes, so a file replaced meanwhile cannot mix them.
          OutsideFile file = OutsideFile::Open(*path);
          if (::fstat(file.Descriptor(), &info) != 0) return Missing();
          bytes = file.ReadAll(MaxPhotoBytes);
        } catch (const std::exception&) {
          // Gone or unreadable: forget it so that it is fetched again.
          photos.Forget(*path);
          return Missing();
        }
        Result result = Result::FileBytes(std::move(bytes), std::string(ImageType),
                                          static_cast<std::int64_t>(info.st_mtim.tv_sec));
        result.Headers.Set("Cache-Control", "public, max-age=86400");
        result.Headers.Set("X-Content-Type-Options", "nosniff");
        return result;
      });
}

}  // namespace aislewing::api
