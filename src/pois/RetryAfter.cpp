/*
 * Turns a header value into a wait between 0 and MaxWait, trying digits first and a date second.
 */
#include "pois/RetryAfter.hpp"

#include <algorithm>
#include <cstdint>

#include "common/HttpDate.hpp"
#include "common/Text.hpp"

namespace aislewing::pois {

std::optional<std::chrono::seconds> RetryAfter::Parse(std::string_view value,
                                                      DateTimeOffset utcNow) {
  const std::string_view text = Text::Trim(value);
  if (text.empty()) return std::nullopt;
  const std::int64_t max = MaxWait.count();
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    // Capping after each digit keeps seconds at 86400 or less, so the next step stays below 864010
    // and no length of digits overflows.
    for (char c : text) {
      seconds = std::min(max, seconds * 10 + (c - '0'));
    }
    return std::chrono::seconds(seconds);
  }
  const auto date = HttpDate::Parse(text);
  if (!date) return std::nullopt;
  // Gives now as whole seconds since the Unix epoch, the scale the parsed date is compared on.
  const std::int64_t now = utcNow.UtcTicks() / DateTimeOffset::TicksPerSecond -
                           DateTimeOffset::UnixEpochTicks / DateTimeOffset::TicksPerSecond;
  // Both are well inside 64 bits (a four-digit year), so the difference cannot overflow.
  return std::chrono::seconds(std::clamp<std::int64_t>(*date - now, 0, max));
}

}  // namespace aislewing::pois
