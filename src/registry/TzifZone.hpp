#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/PosixTzRule.hpp"
#include "registry/ZoneInterval.hpp"

namespace aislewing::registry {

/// One zone of the tz database, read from a compiled TZif file (RFC 8536; version 1 data, or the
/// 64-bit data of version 2 and later with its POSIX TZ footer). Instants after the last
/// transition follow the footer's rule, so a file that stops in 2037 still answers for 2100.
///
/// Threading: immutable; any thread.
class TzifZone {
 public:
  /// Fails with InvalidDataError (EndOfDataError when cut short) on a malformed file. Counts
  /// stored in the file are checked against the bytes actually present before anything is
  /// allocated.
  static TzifZone Parse(std::string_view bytes);

  /// The interval in force at the instant, in seconds since 1970-01-01T00:00:00Z. Before the
  /// first transition the zone's first local-time type applies.
  ZoneInterval At(std::int64_t unixSeconds) const;

  /// Transition instants, ascending.
  const std::vector<std::int64_t>& Transitions() const { return transitions_; }
  const std::optional<PosixTzRule>& Footer() const { return footer_; }

 private:
  struct LocalTimeType {
    std::int32_t OffsetSeconds = 0;
    bool IsDst = false;
    std::uint32_t NameStart = 0;
    std::uint32_t NameLength = 0;
  };

  TzifZone() = default;
  ZoneInterval Interval(std::size_t type) const {
    const LocalTimeType& t = types_[type];
    return {t.OffsetSeconds, t.IsDst, std::string_view(names_).substr(t.NameStart, t.NameLength)};
  }

  std::vector<std::int64_t> transitions_;
  std::vector<std::uint8_t> transitionTypes_;
  std::vector<LocalTimeType> types_;
  std::string names_;
  std::optional<PosixTzRule> footer_;
};

}  // namespace aislewing::registry
