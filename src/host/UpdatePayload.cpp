/*
 * Reads and writes version numbers in the form major.minor.build. ParseVersion cuts the text at
 * its dots and gives each piece to ParseComponent; one bad piece refuses the whole text.
 */
#include "host/UpdatePayload.hpp"

#include <cstddef>

namespace aislewing::host {
namespace {

bool IsNumberSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// One component as the invariant integer parser reads it: white space around it, one optional
// sign, decimal digits; the value must fit a non-negative 32-bit integer.
std::optional<std::int32_t> ParseComponent(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsNumberSpace(text[begin])) ++begin;
  while (end > begin && IsNumberSpace(text[end - 1])) --end;
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  if (begin == end) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    if (value > 2147483647) return std::nullopt;
  }
  // "-0" is read as 0, while "-1" is refused.
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::string UpdateVersion::ToString() const {
  return std::to_string(Major) + '.' + std::to_string(Minor) + '.' + std::to_string(Build);
}

std::ostream& operator<<(std::ostream& os, const UpdateVersion& version) {
  return os << version.ToString();
}

std::optional<UpdateVersion> UpdatePayload::ParseVersion(std::optional<std::string_view> given) {
  if (!given) return std::nullopt;
  const std::string_view text = *given;
  std::int32_t parts[3] = {};
  std::size_t start = 0;
  for (int index = 0; index < 3; ++index) {
    const std::size_t dot = text.find('.', start);
    const bool last = index == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part =
        ParseComponent(text.substr(start, last ? std::string_view::npos : dot - start));
    if (!part) return std::nullopt;
    parts[index] = *part;
    start = dot + 1;
  }
  return UpdateVersion{parts[0], parts[1], parts[2]};
}

}  // namespace aislewing::host
