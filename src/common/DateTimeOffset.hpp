#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace aislewing {

/// A point in time with the UTC offset it was observed at, in 100 ns ticks since
/// 0001-01-01T00:00:00 (the calendar the wire form uses). `Ticks` is the clock time at the offset;
/// two values are equal when they name the same instant, whatever their offsets.
struct DateTimeOffset {
  static constexpr std::int64_t TicksPerSecond = 10'000'000;
  static constexpr std::int64_t TicksPerMinute = 60 * TicksPerSecond;
  static constexpr std::int64_t TicksPerDay = 86'400 * TicksPerSecond;
  /// Ticks of 1970-01-01T00:00:00.
  static constexpr std::int64_t UnixEpochTicks = 621'355'968'000'000'000;
  static constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;

  std::int64_t Ticks = 0;
  std::int32_t OffsetMinutes = 0;

  std::int64_t UtcTicks() const { return Ticks - OffsetMinutes * TicksPerMinute; }

  /// The same instant at offset zero.
  DateTimeOffset ToUniversalTime() const { return {UtcTicks(), 0}; }
  /// The same instant at another offset.
  DateTimeOffset ToOffset(std::int32_t offsetMinutes) const {
    return {UtcTicks() + offsetMinutes * TicksPerMinute, offsetMinutes};
  }
  /// The same instant at the machine's local offset for that instant.
  DateTimeOffset ToLocalTime() const;

  static DateTimeOffset FromUnixMilliseconds(std::int64_t ms) {
    return {UnixEpochTicks + ms * 10'000, 0};
  }
  /// Whole milliseconds, rounded down also before 1970.
  std::int64_t ToUnixMilliseconds() const { return UtcTicks() / 10'000 - UnixEpochTicks / 10'000; }
  static DateTimeOffset FromUnixSeconds(double seconds);
  double ToUnixSeconds() const {
    return static_cast<double>(UtcTicks() - UnixEpochTicks) / TicksPerSecond;
  }

  /// Builds a value from calendar fields at the given offset; throws std::out_of_range on bad
  /// fields.
  static DateTimeOffset FromParts(int year, int month, int day, int hour, int minute, int second,
                                  std::int64_t fractionTicks = 0, std::int32_t offsetMinutes = 0);

  struct Parts {
    int Year, Month, Day, Hour, Minute, Second;
    std::int64_t FractionTicks;  ///< 0..9,999,999
  };
  /// Calendar fields of the clock time at the offset.
  Parts ToParts() const;
  int DayOfWeek() const;  ///< 0 = Sunday, as .NET counts

  /// The wire form: yyyy-MM-ddTHH:mm:ss[.fffffff with trailing zeros trimmed]±hh:mm.
  std::string ToWireString() const;
  /// Reads the wire form (and the ISO 8601 shapes a .NET reader accepts: `Z`, no offset = local
  /// time at that instant, fewer fraction digits); false when the text is not such a date-time.
  static bool TryParseWire(std::string_view text, DateTimeOffset& out);

  friend bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) {
    return a.UtcTicks() == b.UtcTicks();
  }
  friend std::strong_ordering operator<=>(const DateTimeOffset& a, const DateTimeOffset& b) {
    return a.UtcTicks() <=> b.UtcTicks();
  }
  friend std::ostream& operator<<(std::ostream& os, const DateTimeOffset& value);
};

}  // namespace aislewing
