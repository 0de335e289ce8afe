#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aislewing {

/// Rounds to one decimal as the flight values are shown: nearbyint(value x 10) / 10, so halves of
/// the tenth go to the even tenth (as far as the product is exact).
double Round1(double value);

/// Formats a number as .NET does with the invariant culture (point as decimal separator, "," as
/// group separator, "NaN", "Infinity", "-Infinity").
///
/// Standard formats (a letter and an optional precision):
/// - "" or "R", "G": the shortest text that reads back as the same double; scientific form
///   ("1E+15", "1.5E-05") when the exponent is < -4 or >= 15 (or >= the number of digits, for
///   texts of more than 15 digits: 12345678901234568 stays plain).
/// - "Gn": n significant digits; scientific form when the exponent is >= n or < -4.
/// - "Fn": n decimals (default 2); "Nn": the same with group separators; "Pn": times 100 with
///   n decimals and " %". Midpoints of the exact binary value round away from zero (2.5 "F0" is
///   "3", 1.005 "F2" is "1.00" since that double lies below 1.005).
/// - "Dn" (integers only): at least n digits.
/// Custom formats: "0" and "#" digit placeholders, one ".", "," between integer placeholders for
/// groups, any other character copied as is before or after the number ("0.###", "00", "#,0").
/// As in .NET, a double is first taken to 15 significant digits and then rounded half up to the
/// placeholders.
///
/// Throws std::invalid_argument for a standard format letter that is not supported for the type
/// or a precision above 999.
std::string FormatNumber(double value, std::string_view format = {});

/// Room that WriteShortestNumber needs.
inline constexpr std::size_t MaxShortestNumberChars = 32;

/// Writes a finite double in the "R" form of FormatNumber (the shortest text that reads back as
/// the same value; "-0" for negative zero) at `buffer` and returns the end. The JSON writer's
/// numbers use the same form.
char* WriteShortestNumber(double value, char* buffer);

std::string FormatSignedNumber(std::int64_t value, std::string_view format = {});
std::string FormatUnsignedNumber(std::uint64_t value, std::string_view format = {});

/// Integers of any width; kept apart from the double overload so that no integer loses digits.
template <std::integral T>
requires(!std::same_as<T, bool>) std::string FormatNumber(T value, std::string_view format = {}) {
  if constexpr (std::is_signed_v<T>) {
    return FormatSignedNumber(static_cast<std::int64_t>(value), format);
  } else {
    return FormatUnsignedNumber(static_cast<std::uint64_t>(value), format);
  }
}

/// A number as the invariant culture reads it with white space around, a leading sign, a decimal
/// point and an exponent, and nothing else ("NaN", "Infinity", hexadecimal and group separators
/// are refused). Values beyond the range of a double count as unreadable, so that no infinity
/// reaches a caller.
std::optional<double> ParseFiniteNumber(std::string_view text);

}  // namespace aislewing
