#include "api/PhotoAnswer.hpp"

#include <sys/stat.h>

#include <exception>
#include <string>
#include <utility>

#include "common/OutsideFile.hpp"

namespace aislewing::api {

namespace {

/// No image the caches keep is larger than a download may be.
constexpr std::size_t MaxPhotoBytes = 25 * 1024 * 1024;

}  // namespace

std::optional<Result> PhotoAnswer::FromFile(const std::filesystem::path& path,
                                            std::string_view cacheControl,
                                            std::string_view contentType) {
  std::string bytes;
  struct stat info {};
  try {
    // One open for the time and the bytes, so a file replaced meanwhile cannot mix them.
    OutsideFile file = OutsideFile::Open(path);
    if (::fstat(file.Descriptor(), &info) != 0) return std::nullopt;
    bytes = file.ReadAll(MaxPhotoBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Result result = Result::FileBytes(std::move(bytes), std::string(contentType),
                                    static_cast<std::int64_t>(info.st_mtim.tv_sec));
  result.Headers.Set("Cache-Control", std::string(cacheControl));
  result.Headers.Set("X-Content-Type-Options", "nosniff");
  return result;
}

Result PhotoAnswer::Missing() {
  Result result = Result::StatusOnly(404);
  result.Headers.Set("Cache-Control", "no-store");
  result.Headers.Set("X-Content-Type-Options", "nosniff");
  return result;
}

Result PhotoAnswer::Revalidated(const std::optional<std::filesystem::path>& path) {
  if (!path) return Missing();
  auto answer = FromFile(*path, "no-cache");
  return answer ? std::move(*answer) : Missing();
}

}  // namespace aislewing::api
