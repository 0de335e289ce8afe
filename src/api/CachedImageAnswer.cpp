/*
 * Builds an image answer from a path that may be absent or go stale at any moment. Every failure
 * falls through to the single 404 at the end, so a miss never carries the caller's cache rule.
 */
#include "api/CachedImageAnswer.hpp"

#include <chrono>
#include <system_error>
#include <utility>

namespace aislewing::api {

Result CachedImageAnswer(const std::optional<std::filesystem::path>& path, std::string contentType,
                         std::string_view cacheControl) {
  if (path) {
    std::error_code error;
    // The error code keeps a vanished file from throwing here.
    const auto written = std::filesystem::last_write_time(*path, error);
    if (!error) {
      try {
        // Last-Modified counts from the Unix epoch in whole seconds, so the file clock's time is
        // converted first and its fraction dropped.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(written).time_since_epoch());
        Result result = Result::PhysicalFile(*path, std::move(contentType), seconds.count());
        result.Headers.Set("Cache-Control", std::string(cacheControl));
        result.Headers.Set("X-Content-Type-Options", "nosniff");
        return result;
      } catch (const std::filesystem::filesystem_error&) {
        // Gone from the cache between the lookup and the read: answered as missing.
      }
    }
  }
  Result missing = Result::StatusOnly(404);
  missing.Headers.Set("Cache-Control", "no-store");
  return missing;
}

}  // namespace aislewing::api
