/*
 * Builds the common kinds of answer and prints them as text. The factories build on one another:
 * Redirect starts from StatusOnly, and PhysicalFile takes its headers from FileBytes and then
 * attaches the file. ETag and AcceptRanges keep their defaults here, so a caller that wants them
 * sets them on the returned Result.
 */
#include "api/Result.hpp"

#include "common/HttpDate.hpp"

namespace aislewing::api {

std::ostream& operator<<(std::ostream& os, const FileContent& file) {
  return os << "FileContent { Path = " << file.Path << ", Offset = " << file.Offset
            << ", Length = " << file.Length << " }";
}

Result Result::StatusOnly(int status) {
  Result result;
  result.Status = status;
  return result;
}

Result Result::Redirect(std::string location) {
  Result result = StatusOnly(302);
  result.Headers.Set("Location", std::move(location));
  return result;
}

Result Result::FileBytes(std::string bytes, std::string contentType,
                         std::optional<std::int64_t> lastModifiedUnixSeconds) {
  Result result;
  result.Headers.Set("Content-Type", std::move(contentType));
  result.Body = std::move(bytes);
  // The time is stored twice: as a number to compare with conditional requests, and as the
  // formatted header to send.
  if (lastModifiedUnixSeconds) {
    result.LastModifiedUnixSeconds = lastModifiedUnixSeconds;
    result.Headers.Set("Last-Modified", HttpDate::Format(*lastModifiedUnixSeconds));
  }
  return result;
}

Result Result::PhysicalFile(const std::filesystem::path& path, std::string contentType,
                            std::optional<std::int64_t> lastModifiedUnixSeconds) {
  Result result = FileBytes({}, std::move(contentType), lastModifiedUnixSeconds);
  // The length is fixed here, when the answer is built, not when the file is sent; file_size
  // throws if the file is missing.
  result.File = FileContent{path, 0, std::filesystem::file_size(path)};
  return result;
}

// Prints the whole Body, however long, and leaves out Pending.
std::ostream& operator<<(std::ostream& os, const Result& result) {
  os << "Result { Status = " << result.Status << ", Headers = " << result.Headers
     << ", Body = " << result.Body << ", File = ";
  if (result.File) {
    os << *result.File;
  } else {
    os << "null";
  }
  os << ", LastModifiedUnixSeconds = ";
  if (result.LastModifiedUnixSeconds) {
    os << *result.LastModifiedUnixSeconds;
  } else {
    os << "null";
  }
  return os << ", ETag = " << result.ETag.value_or("null")
            << ", AcceptRanges = " << (result.AcceptRanges ? "true" : "false") << " }";
}

}  // namespace aislewing::api
