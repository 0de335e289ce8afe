#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aislewing::flight::detail {

/// The value rounded to the nearest integer (halves to even) as plain invariant digits, with a
/// minus sign when negative ("2", "-1", "0" for -0.3).
std::string RoundedIntegerText(double value);

/// A 32-bit integer as the invariant integer style reads it: ASCII white space around it, an
/// optional sign, at least one decimal digit; none for anything else or when out of range.
std::optional<std::int32_t> ParseInteger(std::string_view text);

}  // namespace aislewing::flight::detail
