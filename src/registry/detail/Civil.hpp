/*
 * Converts dates to day numbers and day numbers to years by counting 400-year eras of 146097 days
 * from 1 March, which puts a leap day last in its counted year; small helpers give leap years,
 * month lengths and weekdays.
 */
#pragma once

#include <cstdint>

namespace aislewing::registry::detail {

/// Proleptic Gregorian calendar arithmetic on days since 1970-01-01.

inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Division truncates toward zero, so -1 / 400 gives 0 and this lowers it to -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

inline std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

inline std::int64_t YearOfDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  // An mp of 10 or 11 is January or February, which belong to the next civil year.
  return yearOfEra + era * 400 + (mp >= 10 ? 1 : 0);
}

inline bool IsLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

inline int DaysInMonth(std::int64_t year, int month) {
  static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12.
  return month == 2 && IsLeapYear(year) ? 29 : Days[month - 1];
}

/// 0 = Sunday.
inline int WeekdayOfDays(std::int64_t days) {
  // Adding 11 keeps negative remainders positive; day 0 gives 4, a Thursday.
  return static_cast<int>(((days % 7) + 11) % 7);
}

}  // namespace aislewing::registry::detail
