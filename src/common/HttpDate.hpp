#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aislewing {

/// The HTTP date form of Last-Modified, If-Modified-Since and Retry-After:
/// "Sun, 06 Nov 1994 08:49:37 GMT".
struct HttpDate {
  static std::string Format(std::int64_t unixSeconds);
  /// Reads the fixed form above; none for any other text.
  static std::optional<std::int64_t> Parse(std::string_view text);
};

}  // namespace aislewing
