#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/Result.hpp"

namespace aislewing::api {

/// A cached image file as the image routes answer it: the whole file with `contentType`, its
/// last-write time as Last-Modified, "Cache-Control" `cacheControl` and "X-Content-Type-Options"
/// "nosniff". No file, or one that vanished before it was read, answers 404 with no body and
/// "Cache-Control" "no-store".
Result CachedImageAnswer(const std::optional<std::filesystem::path>& path, std::string contentType,
                         std::string_view cacheControl);

}  // namespace aislewing::api
