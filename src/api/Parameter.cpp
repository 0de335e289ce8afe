/*
 * Holds the text rules that binding a request rests on: reading integers within a range and
 * telling JSON media types from others. Both work on views of the caller's text and refuse by
 * their return value, without throwing. The rest writes a Parameter out as text.
 */
#include "api/Parameter.hpp"

#include <limits>

#include "common/Text.hpp"

namespace aislewing::api {
namespace {

bool IsIntegerWhite(char c) {
  // The range from '\t' to '\r' also takes in line feed, vertical tab and form feed.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view KindName(Parameter::Kinds kind) {
  switch (kind) {
    case Parameter::Kinds::RequiredText:
      return "RequiredText";
    case Parameter::Kinds::OptionalText:
      return "OptionalText";
    case Parameter::Kinds::RequiredInt32:
      return "RequiredInt32";
    case Parameter::Kinds::OptionalInt32:
      return "OptionalInt32";
    case Parameter::Kinds::OptionalInt64:
      return "OptionalInt64";
    case Parameter::Kinds::Body:
      return "Body";
  }
  return "?";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Parameter& parameter) {
  return os << "Parameter { Kind = " << KindName(parameter.Kind) << ", Name = " << parameter.Name
            << ", TypeName = " << parameter.TypeName << " }";
}

std::optional<std::int64_t> ParseInvariantInteger(std::string_view text, std::int64_t min,
                                                  std::int64_t max) {
  while (!text.empty() && IsIntegerWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsIntegerWhite(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty or all-white text.
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the 64-bit minimum fits.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checked before multiplying, as signed overflow is undefined. The division rounds toward
    // zero: at -922337203685477580 a digit 8 passes and gives exactly the minimum, while a digit 9
    // moves the bound to -922337203685477579 and is refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" without a minus is refused
    // here.
    if (value == lowest) return std::nullopt;
    value = -value;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

bool IsJsonContentType(std::string_view contentType) {
  // Without a ';' find gives npos, and substr then keeps the whole text.
  std::string_view media = Text::Trim(contentType.substr(0, contentType.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = Text::Trim(media.substr(0, slash));
  const std::string_view subtype = Text::Trim(media.substr(slash + 1));
  if (!Text::EqualsOrdinalIgnoreCase(type, "application")) return false;
  if (Text::EqualsOrdinalIgnoreCase(subtype, "json")) return true;
  // Something must stand before the suffix: "problem+json" passes, a bare "+json" does not.
  return subtype.size() > 5 &&
         Text::EqualsOrdinalIgnoreCase(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace aislewing::api
