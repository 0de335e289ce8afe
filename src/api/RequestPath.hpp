#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::api {

/// The one form of a request path that the guard, the router and the file servers all read, so
/// they can never disagree about what was asked for.
struct RequestPath {
  /// Percent-decodes the path once (an encoded "/" becomes a separator like any other, a broken
  /// escape stays as written), replaces malformed UTF-8 with U+FFFD and resolves "." and ".."
  /// segments, never above the root. The result starts with "/" and keeps a trailing "/". None
  /// for a path that does not start with "/" or that holds a NUL character once decoded.
  static std::optional<std::string> Normalize(std::string_view rawPath);

  /// The segments between the slashes of a normalised path; a trailing "/" gives no empty
  /// segment at the end, but empty segments inside ("/a//b") are kept.
  static std::vector<std::string_view> Segments(std::string_view path);

  /// "%XX" escapes decoded once; '+' decodes to a space when `plusIsSpace` (query strings).
  static std::string PercentDecode(std::string_view text, bool plusIsSpace);
};

}  // namespace aislewing::api
