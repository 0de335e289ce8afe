#include "registry/PosixTzRule.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "registry/detail/Civil.hpp"

namespace aislewing::registry {

namespace {

constexpr std::int64_t SecondsPerDay = 86'400;

/// A cursor over the rule text with the small grammar pieces of POSIX TZ.
struct Cursor {
  std::string_view Text;
  std::size_t Pos = 0;

  bool AtEnd() const { return Pos == Text.size(); }
  char Peek() const { return AtEnd() ? '\0' : Text[Pos]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++Pos;
    return true;
  }

  /// Unsigned decimal of 1 to `maxDigits` digits.
  bool Number(int maxDigits, int& out) {
    int digits = 0;
    out = 0;
    while (digits < maxDigits && std::isdigit(static_cast<unsigned char>(Peek()))) {
      out = out * 10 + (Text[Pos++] - '0');
      ++digits;
    }
    return digits > 0;
  }

  /// "<name>" of letters, digits, '+' and '-', or a run of letters; at least three characters.
  bool Name(std::string& out) {
    const std::size_t start = Pos;
    if (Take('<')) {
      while (!AtEnd() &&
             (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '+' || Peek() == '-')) {
        ++Pos;
      }
      out.assign(Text.substr(start + 1, Pos - start - 1));
      return Take('>') && out.size() >= 3;
    }
    while (std::isalpha(static_cast<unsigned char>(Peek()))) ++Pos;
    out.assign(Text.substr(start, Pos - start));
    return out.size() >= 3;
  }

  /// [+-]hh[:mm[:ss]] in seconds, hours at most `maxHours`.
  bool Time(int maxHours, std::int32_t& out) {
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!Number(3, hours) || hours > maxHours) return false;
    if (Take(':')) {
      if (!Number(2, minutes) || minutes > 59) return false;
      if (Take(':') && (!Number(2, seconds) || seconds > 59)) return false;
    }
    out = sign * (hours * 3600 + minutes * 60 + seconds);
    return true;
  }
};

}  // namespace

std::optional<PosixTzRule> PosixTzRule::Parse(std::string_view text) {
  Cursor in{text};
  PosixTzRule rule;
  std::int32_t offset = 0;
  // POSIX offsets count hours west of Greenwich; ours count seconds east.
  if (!in.Name(rule.stdName_) || !in.Time(24, offset)) return std::nullopt;
  rule.stdOffsetSeconds_ = -offset;
  if (in.AtEnd()) return rule;

  if (!in.Name(rule.dstName_)) return std::nullopt;
  rule.hasDst_ = true;
  rule.dstOffsetSeconds_ = rule.stdOffsetSeconds_ + 3600;
  if (!in.AtEnd() && in.Peek() != ',') {
    if (!in.Time(24, offset)) return std::nullopt;
    rule.dstOffsetSeconds_ = -offset;
  }
  if (in.AtEnd()) {
    // No change rule: the customary default of the second Sunday of March to the first of
    // November at 02:00.
    rule.start_ = {Change::Kind::MonthWeekDay, 0, 3, 2, 7200};
    rule.end_ = {Change::Kind::MonthWeekDay, 0, 11, 1, 7200};
    return rule;
  }

  const auto parseChange = [&in](Change& change) {
    int value = 0;
    if (in.Take('J')) {
      change.DayKind = Change::Kind::JulianNoLeap;
      if (!in.Number(3, value) || value < 1 || value > 365) return false;
      change.Day = value;
    } else if (in.Take('M')) {
      change.DayKind = Change::Kind::MonthWeekDay;
      if (!in.Number(2, change.Month) || change.Month < 1 || change.Month > 12) return false;
      if (!in.Take('.') || !in.Number(1, change.Week) || change.Week < 1 || change.Week > 5) {
        return false;
      }
      if (!in.Take('.') || !in.Number(1, change.Day) || change.Day > 6) return false;
    } else {
      change.DayKind = Change::Kind::JulianZero;
      if (!in.Number(3, value) || value > 365) return false;
      change.Day = value;
    }
    change.TimeSeconds = 7200;
    if (in.Take('/')) return in.Time(167, change.TimeSeconds);
    return true;
  };
  if (!in.Take(',') || !parseChange(rule.start_) || !in.Take(',') || !parseChange(rule.end_) ||
      !in.AtEnd()) {
    return std::nullopt;
  }
  return rule;
}

std::int64_t PosixTzRule::ChangeAt(const Change& change, std::int64_t year,
                                   std::int32_t offsetSeconds) {
  std::int64_t days = detail::DaysFromCivil(year, 1, 1);
  switch (change.DayKind) {
    case Change::Kind::JulianNoLeap:
      // February 29 is never counted: day 60 is always March 1.
      days += change.Day - 1;
      if (detail::IsLeapYear(year) && change.Day >= 60) ++days;
      break;
    case Change::Kind::JulianZero:
      days += change.Day;
      break;
    case Change::Kind::MonthWeekDay: {
      const std::int64_t first = detail::DaysFromCivil(year, change.Month, 1);
      int day = 1 + (change.Day - detail::WeekdayOfDays(first) + 7) % 7 + (change.Week - 1) * 7;
      while (day > detail::DaysInMonth(year, change.Month)) day -= 7;
      days = first + day - 1;
      break;
    }
  }
  return days * SecondsPerDay + change.TimeSeconds - offsetSeconds;
}

ZoneInterval PosixTzRule::At(std::int64_t unixSeconds) const {
  if (!hasDst_) return {stdOffsetSeconds_, false, stdName_};
  // Far beyond any calendar of interest the year arithmetic could overflow; the rule repeats
  // anyway.
  constexpr std::int64_t Bound = std::int64_t{1} << 52;
  const std::int64_t t = std::clamp(unixSeconds, -Bound, Bound);
  const std::int64_t year = detail::YearOfDays(detail::FloorDiv(t, SecondsPerDay));
  // The latest change at or before t among the neighbouring years decides; a change can fall
  // into the UTC year before or after its own. When an end and a start coincide (all-year
  // daylight saving written as a change at the year's end), the start wins.
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  bool found = false;
  bool dst = false;
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    const std::int64_t end = ChangeAt(end_, y, dstOffsetSeconds_);
    const std::int64_t start = ChangeAt(start_, y, stdOffsetSeconds_);
    if (end <= t && (!found || end > latest)) {
      latest = end;
      found = true;
      dst = false;
    }
    if (start <= t && (!found || start >= latest)) {
      latest = start;
      found = true;
      dst = true;
    }
  }
  if (dst) return {dstOffsetSeconds_, true, dstName_};
  return {stdOffsetSeconds_, false, stdName_};
}

}  // namespace aislewing::registry
