/*
 * Converts between numbers and the integer text used for label tables, value maps and door
 * numbers.
 */
#include "flight/detail/Numbers.hpp"

#include <cmath>
#include <limits>

#include "common/NumberFormat.hpp"

namespace aislewing::flight::detail {

std::string RoundedIntegerText(double value) {
  const double rounded = std::nearbyint(value);
  // Within the 64-bit range the integer form avoids "-0" and exponents.
  if (std::isfinite(rounded) && std::fabs(rounded) < 9.2e18) {
    // The 9.2e18 bound lies just under the 64-bit maximum of about 9.22e18, so the cast can't
    // overflow.
    return FormatNumber(static_cast<std::int64_t>(rounded));
  }
  return FormatNumber(rounded);
}

std::optional<std::int32_t> ParseInteger(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Checking after each digit keeps long input from overflowing the 64-bit sum. The extra 1 lets
    // 2147483648 through for the negative case; the check after the loop refuses it when positive.
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace aislewing::flight::detail
