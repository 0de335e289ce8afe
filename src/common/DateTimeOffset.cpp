/*
 * Converts between tick counts, calendar fields, Unix seconds, local time and the wire text. A
 * value holds the clock time as ticks since 0001-01-01 plus its offset in minutes, so the UTC
 * instant needs a range check of its own. FromParts and TryParseWire share the day arithmetic, but
 * the first throws on bad input and the second returns false. ToParts reverses that arithmetic,
 * and ToWireString formats what it yields. Parsing runs in two stages: ParseShape checks the form,
 * then TryParseWire checks the values.
 */
#include "common/DateTimeOffset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <ostream>
#include <stdexcept>

namespace aislewing {
namespace {

// Days before each month, with the length of the year as the last entry. Index month - 1 is where
// a month starts and index month where it ends, so February here has 59 - 31 = 28 days.
constexpr std::array<int, 13> DaysToMonth365 = {0,   31,  59,  90,  120, 151, 181,
                                                212, 243, 273, 304, 334, 365};
constexpr std::array<int, 13> DaysToMonth366 = {0,   31,  60,  91,  121, 152, 182,
                                                213, 244, 274, 305, 335, 366};

// Whole Gregorian cycles with their leap days: 400 * 365 + 97, 100 * 365 + 24 and 4 * 365 + 1.
constexpr int DaysPer400Years = 146'097;
constexpr int DaysPer100Years = 36'524;
constexpr int DaysPer4Years = 1'461;
constexpr std::int32_t MaxOffsetMinutes = 14 * 60;

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Indexes the table unchecked, so month must be 1 to 12; both callers test that first.
int DaysInMonth(int year, int month) {
  const auto& days = IsLeapYear(year) ? DaysToMonth366 : DaysToMonth365;
  return days[month] - days[month - 1];
}

bool InTickRange(std::int64_t ticks) {
  return ticks >= 0 && ticks <= DateTimeOffset::MaxTicks;
}

/// Whole days since 0001-01-01 of a valid calendar date.
std::int64_t DaysFromDate(int year, int month, int day) {
  const auto& days = IsLeapYear(year) ? DaysToMonth366 : DaysToMonth365;
  const std::int64_t y = year - 1;
  // For 2000-03-01, y is 1999: 729'635 + 499 - 19 + 4 + 60 + 1 - 1 = 730'179 days.
  return y * 365 + y / 4 - y / 100 + y / 400 + days[month - 1] + day - 1;
}

// Rounds down where plain division rounds toward zero: one tick before the Unix epoch belongs to
// second -1, not second 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct LocalOffset {
  std::int32_t Minutes = 0;
  bool IsDaylight = false;
};

/// The machine's offset from UTC at a UTC instant, from the C library's zone rules.
LocalOffset LocalOffsetAtUtc(std::int64_t utcTicks) {
  const std::time_t seconds = static_cast<std::time_t>(
      FloorDiv(utcTicks - DateTimeOffset::UnixEpochTicks, DateTimeOffset::TicksPerSecond));
  std::tm local{};
  // When the C library cannot convert the instant, the offset falls back to 0, which is UTC.
  if (localtime_r(&seconds, &local) == nullptr) return {};
  // Offsets with seconds (old local mean times) keep their whole minutes: the type holds minutes.
  return {static_cast<std::int32_t>(local.tm_gmtoff / 60), local.tm_isdst > 0};
}

/// The machine's offset for a local clock time. A time that the clocks pass twice takes the
/// standard-time offset, and so does a time that they skip, as the .NET local zone does.
std::int32_t LocalOffsetForClockTime(std::int64_t clockTicks) {
  // The clock time is treated as UTC for these probes. A day's margin exceeds the zone offset, so
  // the probes fall on either side of a change close to this time.
  const LocalOffset before = LocalOffsetAtUtc(clockTicks - DateTimeOffset::TicksPerDay);
  const LocalOffset after = LocalOffsetAtUtc(clockTicks + DateTimeOffset::TicksPerDay);
  // A candidate fits when the instant it gives really has that offset. Take a change from +60 to
  // +120 at 01:00 UTC: for the skipped 02:30, +60 gives 01:30 UTC, where +120 holds, and +120
  // gives 00:30 UTC, where +60 holds, so neither fits. On the change back, both fit.
  auto fits = [&](const LocalOffset& candidate) {
    return LocalOffsetAtUtc(clockTicks - candidate.Minutes * DateTimeOffset::TicksPerMinute)
               .Minutes == candidate.Minutes;
  };
  const bool beforeFits = fits(before);
  const bool afterFits = fits(after);
  if (beforeFits && !afterFits) return before.Minutes;
  if (afterFits && !beforeFits) return after.Minutes;
  if (before.Minutes == after.Minutes) return before.Minutes;
  // Twice-passed or skipped time: prefer standard time.
  if (!before.IsDaylight) return before.Minutes;
  if (!after.IsDaylight) return after.Minutes;
  // Both offsets are daylight time and differ, so the earlier one is kept.
  return before.Minutes;
}

bool IsDateDigit(char c) {
  return c >= '0' && c <= '9';
}

// Checks the bounds itself, so callers may pass a position at or past the end; `value` changes
// only on success.
bool TwoDigits(std::string_view text, std::size_t at, int& value) {
  if (at + 2 > text.size() || !IsDateDigit(text[at]) || !IsDateDigit(text[at + 1])) return false;
  value = (text[at] - '0') * 10 + (text[at + 1] - '0');
  return true;
}

/// Fields of an ISO 8601 extended date or date-time as the wire reader accepts it.
struct ParsedFields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  std::int64_t Fraction = 0;
  bool HasOffset = false;
  // The sign is kept apart because an offset such as -00:30 would lose it in an hour of 0.
  int OffsetSign = 1, OffsetHours = 0, OffsetMinutes = 0;
};

/// Reads "±hh" or "±hh:mm" that ends the text; `at` points after the sign.
bool ParseOffset(std::string_view text, std::size_t at, ParsedFields& fields) {
  if (!TwoDigits(text, at, fields.OffsetHours)) return false;
  if (text.size() == at + 2) return true;
  return text.size() == at + 5 && text[at + 2] == ':' &&
         TwoDigits(text, at + 3, fields.OffsetMinutes);
}

/// Reads the zone designator at `at`: 'Z', or a sign and an offset; it must end the text.
bool ParseZone(std::string_view text, std::size_t at, ParsedFields& fields) {
  // Not bounds-checked: each caller has already returned if the text ends at `at`.
  const char c = text[at];
  if (c == 'Z') {
    fields.HasOffset = true;
    return at + 1 == text.size();
  }
  if (c == '+' || c == '-') {
    fields.HasOffset = true;
    fields.OffsetSign = c == '-' ? -1 : 1;
    return ParseOffset(text, at + 1, fields);
  }
  return false;
}

/// Shapes accepted: yyyy-MM-dd, yyyy-MM-ddTHH:mm, yyyy-MM-ddTHH:mm:ss, each time shape with
/// 1 to 16 fraction digits after the seconds (the first seven count) and an optional zone.
bool ParseShape(std::string_view text, ParsedFields& fields) {
  if (text.size() < 10) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!IsDateDigit(text[i])) return false;
    fields.Year = fields.Year * 10 + (text[i] - '0');
  }
  if (text[4] != '-' || !TwoDigits(text, 5, fields.Month) || text[7] != '-' ||
      !TwoDigits(text, 8, fields.Day)) {
    return false;
  }
  if (text.size() == 10) return true;

  if (text.size() < 16 || text[10] != 'T' || text[13] != ':' || !TwoDigits(text, 11, fields.Hour) ||
      !TwoDigits(text, 14, fields.Minute)) {
    return false;
  }
  if (text.size() == 16) return true;
  // A zone may follow the minutes directly, as in 10:30Z; a fraction there is refused by
  // ParseZone.
  if (text[16] != ':') return ParseZone(text, 16, fields);

  if (!TwoDigits(text, 17, fields.Second)) return false;
  if (text.size() == 19) return true;
  if (text[19] != '.') return ParseZone(text, 19, fields);

  constexpr std::size_t MaxFractionDigits = 16;
  constexpr int KeptFractionDigits = 7;
  std::size_t at = 20;
  // A seventeenth digit is left unread, and ParseZone then refuses it.
  const std::size_t fractionEnd = std::min(at + MaxFractionDigits, text.size());
  int kept = 0;
  while (at < fractionEnd && IsDateDigit(text[at])) {
    // Later digits are dropped, not rounded, so .99999999 stays 9'999'999 ticks and never carries
    // into the next second.
    if (kept < KeptFractionDigits) {
      fields.Fraction = fields.Fraction * 10 + (text[at] - '0');
      ++kept;
    }
    ++at;
  }
  if (at == 20) return false;  // a point needs at least one digit
  // Scales a short fraction to ticks: .25 is read as 25 and becomes 2'500'000.
  for (; kept < KeptFractionDigits; ++kept) fields.Fraction *= 10;
  if (at == text.size()) return true;
  return ParseZone(text, at, fields);
}

}  // namespace

DateTimeOffset DateTimeOffset::FromParts(int year, int month, int day, int hour, int minute,
                                         int second, std::int64_t fractionTicks,
                                         std::int32_t offsetMinutes) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) {
    throw std::out_of_range("Year or month is out of range.");
  }
  if (day < 1 || day > DaysInMonth(year, month)) throw std::out_of_range("Day is out of range.");
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    throw std::out_of_range("Time of day is out of range.");
  }
  if (fractionTicks < 0 || fractionTicks >= TicksPerSecond) {
    throw std::out_of_range("Fraction of the second is out of range.");
  }
  if (offsetMinutes < -MaxOffsetMinutes || offsetMinutes > MaxOffsetMinutes) {
    throw std::out_of_range("Offset is out of range.");
  }
  const std::int64_t ticks = DaysFromDate(year, month, day) * TicksPerDay +
                             ((hour * 60LL + minute) * 60 + second) * TicksPerSecond +
                             fractionTicks;
  const DateTimeOffset value{ticks, offsetMinutes};
  // A valid clock time can still lie outside the range in UTC: 0001-01-01T00:00 at +01:00 is an
  // hour before the first tick.
  if (!InTickRange(value.UtcTicks())) throw std::out_of_range("UTC time is out of range.");
  return value;
}

DateTimeOffset::Parts DateTimeOffset::ToParts() const {
  if (!InTickRange(Ticks)) throw std::out_of_range("Ticks are out of range.");
  std::int64_t n = Ticks / TicksPerDay;
  const std::int64_t timeTicks = Ticks % TicksPerDay;

  const std::int64_t y400 = n / DaysPer400Years;
  n -= y400 * DaysPer400Years;
  std::int64_t y100 = n / DaysPer100Years;
  // Day 146'096 of a cycle divided by 36'524 gives 4, though centuries run from 0 to 3. Without
  // the cap, 2000-12-31 would come out as 2001-01-01.
  if (y100 == 4) y100 = 3;  // the last day of a 400-year cycle
  n -= y100 * DaysPer100Years;
  // Needs no cap: n is at most 36'524 here, which gives 24, the last of 25 groups.
  const std::int64_t y4 = n / DaysPer4Years;
  n -= y4 * DaysPer4Years;
  std::int64_t y1 = n / 365;
  if (y1 == 4) y1 = 3;  // the last day of a leap year
  n -= y1 * 365;

  Parts parts{};
  parts.Year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  const auto& days = IsLeapYear(parts.Year) ? DaysToMonth366 : DaysToMonth365;
  // Dividing by 32 never guesses too late a month, since none has more than 31 days, and the loop
  // moves forward from there. In a common year n = 59 guesses February, steps to March and gives
  // day 1.
  int month = static_cast<int>(n >> 5) + 1;
  while (n >= days[month]) ++month;
  parts.Month = month;
  parts.Day = static_cast<int>(n - days[month - 1] + 1);

  const std::int64_t seconds = timeTicks / TicksPerSecond;
  parts.Hour = static_cast<int>(seconds / 3600);
  parts.Minute = static_cast<int>(seconds / 60 % 60);
  parts.Second = static_cast<int>(seconds % 60);
  parts.FractionTicks = timeTicks % TicksPerSecond;
  return parts;
}

// Counts from Sunday as 0, and uses the clock time at the value's own offset rather than UTC.
int DateTimeOffset::DayOfWeek() const {
  // 0001-01-01 was a Monday.
  return static_cast<int>((Ticks / TicksPerDay + 1) % 7);
}

DateTimeOffset DateTimeOffset::FromUnixSeconds(double seconds) {
  // NaN must be caught here, because both range comparisons below would be false for it.
  if (!std::isfinite(seconds)) throw std::out_of_range("Unix time is not finite.");
  // Whole seconds and the fraction apart, so that 100 ns steps survive the double's precision.
  const double whole = std::floor(seconds);
  constexpr double MaxUnixSeconds = 253'402'300'800.0;  // 10000-01-01
  constexpr double MinUnixSeconds = -62'135'596'800.0;  // 0001-01-01
  // Tested while still a double, since casting one that does not fit the integer type is
  // undefined.
  if (whole < MinUnixSeconds || whole >= MaxUnixSeconds) {
    throw std::out_of_range("Unix time is out of range.");
  }
  // Flooring keeps the fraction non-negative: -0.25 splits into -1 and 0.75, giving -10'000'000 +
  // 7'500'000 = -2'500'000 ticks from the epoch.
  const std::int64_t ticks =
      UnixEpochTicks + static_cast<std::int64_t>(whole) * TicksPerSecond +
      static_cast<std::int64_t>(std::llround((seconds - whole) * TicksPerSecond));
  if (!InTickRange(ticks)) throw std::out_of_range("Unix time is out of range.");
  return {ticks, 0};
}

DateTimeOffset DateTimeOffset::ToLocalTime() const {
  const std::int64_t utc = UtcTicks();
  const std::int32_t offset = LocalOffsetAtUtc(utc).Minutes;
  const DateTimeOffset local{utc + offset * TicksPerMinute, offset};
  // At the very ends of the calendar the local clock time may not exist; stay in UTC there.
  return InTickRange(local.Ticks) ? local : DateTimeOffset{utc, 0};
}

std::string DateTimeOffset::ToWireString() const {
  const Parts p = ToParts();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.Year, p.Month, p.Day,
                                 p.Hour, p.Minute, p.Second);
  if (p.FractionTicks != 0) {
    // Padding to seven digits keeps the leading zeros that carry the place value: 500 ticks become
    // 0000500, then 00005 once the trailing zeros go.
    std::string fraction = fmt::format("{:07}", p.FractionTicks);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  // Division and remainder of a negative number are negative too, so the sign is written
  // separately: -90 gives -01:30.
  const std::int32_t magnitude = OffsetMinutes < 0 ? -OffsetMinutes : OffsetMinutes;
  text +=
      fmt::format("{}{:02}:{:02}", OffsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

bool DateTimeOffset::TryParseWire(std::string_view text, DateTimeOffset& out) {
  ParsedFields f;
  if (!ParseShape(text, f)) return false;
  // 2023-02-29 has a valid shape but fails here, as that February has 28 days. The time fields
  // need no lower bound, since two digits cannot be negative.
  if (f.Year < 1 || f.Month < 1 || f.Month > 12 || f.Day < 1 ||
      f.Day > DaysInMonth(f.Year, f.Month) || f.Hour > 23 || f.Minute > 59 || f.Second > 59) {
    return false;
  }
  const std::int64_t clockTicks = DaysFromDate(f.Year, f.Month, f.Day) * TicksPerDay +
                                  ((f.Hour * 60LL + f.Minute) * 60 + f.Second) * TicksPerSecond +
                                  f.Fraction;
  std::int32_t offset = 0;
  if (f.HasOffset) {
    // Allows up to 14:00 either way, the same limit as MaxOffsetMinutes, so 14:30 is refused.
    if (f.OffsetHours > 14 || f.OffsetMinutes > 59 ||
        (f.OffsetHours == 14 && f.OffsetMinutes != 0)) {
      return false;
    }
    offset = f.OffsetSign * (f.OffsetHours * 60 + f.OffsetMinutes);
  } else {
    // Without a zone, the same text can mean different instants on machines in different time
    // zones.
    offset = LocalOffsetForClockTime(clockTicks);
  }
  const DateTimeOffset value{clockTicks, offset};
  if (!InTickRange(value.UtcTicks())) return false;
  // Assigned only after every check, so a failed parse leaves the caller's value as it was.
  out = value;
  return true;
}

std::ostream& operator<<(std::ostream& os, const DateTimeOffset& value) {
  // ToWireString would throw for such ticks, so the raw numbers are printed instead.
  if (!InTickRange(value.Ticks)) {
    return os << "DateTimeOffset { Ticks = " << value.Ticks
              << ", OffsetMinutes = " << value.OffsetMinutes << " }";
  }
  return os << value.ToWireString();
}

}  // namespace aislewing
