#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace aislewing::registry {

/// A zone's offset from UTC at a moment.
struct ZoneOffset {
  /// The zone identifier that was looked up.
  std::string Zone;
  /// Total offset, daylight saving included, in whole minutes (seconds / 60 truncated toward 0).
  std::int32_t UtcOffsetMinutes = 0;
  /// Such as CET or EDT; none when the zone's name for the interval is empty, starts with '+' or
  /// '-', or holds a digit.
  std::optional<std::string> Abbreviation;

  friend bool operator==(const ZoneOffset&, const ZoneOffset&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ZoneOffset& value);
};

}  // namespace aislewing::registry
