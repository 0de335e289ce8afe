#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "api/Result.hpp"

namespace aislewing::api {

/// How the photo routes answer a cached photo file: the whole file as "image/jpeg" with its
/// write time as Last-Modified and "nosniff", or 404 with "no-store" when there is none.
struct PhotoAnswer {
  PhotoAnswer() = delete;

  /// The file's answer with the given Cache-Control; none when it is gone or unreadable (trimmed
  /// from the cache between the lookup and the read).
  static std::optional<Result> FromFile(const std::filesystem::path& path,
                                        std::string_view cacheControl);
  /// 404 with no body, never cached.
  static Result Missing();
  /// A photo that seats revalidate on every use ("no-cache"); Missing without a file or when the
  /// file has vanished.
  static Result Revalidated(const std::optional<std::filesystem::path>& path);
};

}  // namespace aislewing::api
