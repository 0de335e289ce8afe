#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/ZoneInterval.hpp"

namespace aislewing::registry {

/// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3", as the footer of a TZif file gives it
/// for instants after the file's last transition. Accepts the TZif extensions: quoted names
/// ("<+0330>-3:30"), rule times from -167 to 167 hours.
///
/// Threading: immutable; any thread.
class PosixTzRule {
 public:
  /// None when the text isn't a well-formed rule.
  static std::optional<PosixTzRule> Parse(std::string_view text);

  ZoneInterval At(std::int64_t unixSeconds) const;
  bool HasDst() const { return hasDst_; }

 private:
  /// When a change happens in a year: day rule plus local time of day.
  struct Change {
    enum class Kind { JulianNoLeap, JulianZero, MonthWeekDay };
    Kind DayKind = Kind::MonthWeekDay;
    int Day = 0;  ///< Jn: 1…365; n: 0…365; Mm.w.d: d (0 = Sunday)
    int Month = 0;
    int Week = 0;
    std::int32_t TimeSeconds = 7200;
  };

  PosixTzRule() = default;
  /// The UTC instant of the change in the given year; `offsetSeconds` is the offset in force
  /// before the change, in which the change's local time is written.
  static std::int64_t ChangeAt(const Change& change, std::int64_t year, std::int32_t offsetSeconds);

  std::string stdName_;
  std::string dstName_;
  std::int32_t stdOffsetSeconds_ = 0;
  std::int32_t dstOffsetSeconds_ = 0;
  bool hasDst_ = false;
  Change start_;
  Change end_;
};

}  // namespace aislewing::registry
