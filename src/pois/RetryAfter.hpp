#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/DateTimeOffset.hpp"

namespace aislewing::pois {

/// Reads a Retry-After header value: delta-seconds (ASCII digits only) or an HTTP date.
struct RetryAfter {
  RetryAfter() = delete;

  /// The longest wait a value can ask for; larger values (and far dates) give this, so that the
  /// time arithmetic built on a wait never overflows.
  static constexpr std::chrono::seconds MaxWait = std::chrono::hours(24);

  /// The wait the value asks for: the delta, or the date minus `utcNow` (0 for a date in the
  /// past), at most MaxWait. None for any other text, which counts as no header at all.
  static std::optional<std::chrono::seconds> Parse(std::string_view value, DateTimeOffset utcNow);
};

}  // namespace aislewing::pois
