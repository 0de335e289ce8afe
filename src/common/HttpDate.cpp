/*
 * Converts between Unix seconds and the 29-character HTTP date text, always in UTC. Format splits
 * the seconds into calendar parts and prints them through two name tables. Parse goes the other
 * way: it checks the length and separators, looks the month up in the same table, reads the
 * digits, checks their ranges and only then joins the parts into seconds. The names are kept here
 * because strftime would follow the process locale.
 */
#include "common/HttpDate.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace aislewing {
namespace {

// Indexed by tm_wday, where 0 is Sunday, so the order is fixed.
constexpr std::array<const char*, 7> Days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The index is tm_mon, 0 for January, in both directions.
constexpr std::array<const char*, 12> Months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The caller must ensure that at + digits lies within the text, as indexing is unchecked; Parse's
// length test does so. Signs and spaces are refused.
bool ReadNumber(std::string_view text, std::size_t at, std::size_t digits, int& out) {
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string HttpDate::Format(std::int64_t unixSeconds) {
  const std::time_t time = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                Days[static_cast<std::size_t>(parts.tm_wday)], parts.tm_mday,
                Months[static_cast<std::size_t>(parts.tm_mon)], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return buffer;
}

std::optional<std::int64_t> HttpDate::Parse(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  int month = -1;
  for (std::size_t i = 0; i < Months.size(); ++i) {
    if (text.substr(8, 3) == Months[i]) month = static_cast<int>(i);
  }
  std::tm parts{};
  if (month < 0 || !ReadNumber(text, 5, 2, parts.tm_mday) ||
      !ReadNumber(text, 12, 4, parts.tm_year) || !ReadNumber(text, 17, 2, parts.tm_hour) ||
      !ReadNumber(text, 20, 2, parts.tm_min) || !ReadNumber(text, 23, 2, parts.tm_sec)) {
    return std::nullopt;
  }
  // Values read from digits cannot be negative, so only the day needs a lower bound. Second 60
  // admits a leap second, which timegm carries into the next minute.
  if (parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 60) {
    return std::nullopt;
  }
  // tm_year counts from 1900, so 1994 becomes 94.
  parts.tm_year -= 1900;
  parts.tm_mon = month;
  // timegm takes the parts as UTC where mktime would apply the local zone; the header's example
  // gives 784111777.
  return static_cast<std::int64_t>(timegm(&parts));
}

}  // namespace aislewing
