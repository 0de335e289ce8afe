#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "api/Result.hpp"

namespace aislewing::api {

/// How the image routes answer a cached image file (photos, logos): the whole file with its write
/// time as Last-Modified and "nosniff", or 404 with "no-store" when there is none.
struct PhotoAnswer {
  PhotoAnswer() = delete;

  /// The file's answer with the given Cache-Control; none when it is gone or unreadable (trimmed
  /// from the cache between the lookup and the read).
  static std::optional<Result> FromFile(const std::filesystem::path& path,
                                        std::string_view cacheControl,
                                        std::string_view contentType = "image/jpeg");
  /// 404 with no body, never cached.
  static Result Missing();
  /// A photo that seats revalidate on every use ("no-cache"); Missing without a file or when the
  /// file has vanished.
  static Result Revalidated(const std::optional<std::filesystem::path>& path);
};

}  // namespace aislewing::api
