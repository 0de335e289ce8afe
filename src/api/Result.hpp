#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/HttpClient.hpp"
#include "common/JsonBind.hpp"

namespace aislewing::api {

class PendingAnswer;

/// A part of a file on disk sent as an answer body without loading it into memory.
struct FileContent {
  std::filesystem::path Path;
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;

  friend bool operator==(const FileContent&, const FileContent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FileContent& file);
};

/// The answer to one request: status, headers and a body held in memory or read from a file.
/// The server adds Content-Length; a HEAD request gets the head of the same answer.
struct Result {
  static constexpr std::string_view JsonContentType = "application/json; charset=utf-8";

  int Status = 200;
  HttpHeaders Headers;
  std::string Body;
  /// Streamed from disk instead of Body.
  std::optional<FileContent> File;
  /// Validators of a file answer, compared by conditional requests (If-Modified-Since …); the
  /// same values are sent as Last-Modified and ETag.
  std::optional<std::int64_t> LastModifiedUnixSeconds;
  std::optional<std::string> ETag;
  /// Byte-range requests are honoured (static files).
  bool AcceptRanges = false;
  /// Set instead of an answer by a handler whose answer comes later from another thread (see
  /// WaitingWork): the server's handler thread is free meanwhile.
  std::shared_ptr<PendingAnswer> Pending;

  /// Bytes the body holds (the file part or Body).
  std::uint64_t ContentLength() const { return File ? File->Length : Body.size(); }

  /// A status with an empty body.
  static Result StatusOnly(int status);
  /// 302 to `location`, empty body.
  static Result Redirect(std::string location);
  /// A value as JSON with the content type "application/json; charset=utf-8". HTTP answers use
  /// the relaxed escaping; a handler that writes with the wire contract's own settings asks for
  /// the strict one. Throws JsonWriteError (NaN, infinity) before anything is answered.
  template <typename T>
  static Result Json(const T& value, int status = 200,
                     JsonEscaping escaping = JsonEscaping::Relaxed) {
    Result result = StatusOnly(status);
    result.Headers.Set("Content-Type", std::string(JsonContentType));
    result.Body = ToJson(value, JsonWriteOptions{escaping, false});
    return result;
  }
  template <typename T>
  static Result Ok(const T& value) {
    return Json(value, 200);
  }
  template <typename T>
  static Result BadRequest(const T& value) {
    return Json(value, 400);
  }
  static Result BadRequest() { return StatusOnly(400); }
  template <typename T>
  static Result NotFound(const T& value) {
    return Json(value, 404);
  }
  static Result NotFound() { return StatusOnly(404); }
  template <typename T>
  static Result Conflict(const T& value) {
    return Json(value, 409);
  }
  /// Bytes held in memory, answered 200 with Last-Modified when given (a matching
  /// If-Modified-Since then answers 304).
  static Result FileBytes(std::string bytes, std::string contentType,
                          std::optional<std::int64_t> lastModifiedUnixSeconds = std::nullopt);
  /// A whole file of the disk, answered as FileBytes. Throws std::filesystem::filesystem_error
  /// when the file cannot be read.
  static Result PhysicalFile(const std::filesystem::path& path, std::string contentType,
                             std::optional<std::int64_t> lastModifiedUnixSeconds = std::nullopt);

  friend bool operator==(const Result&, const Result&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Result& result);
};

}  // namespace aislewing::api
