#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "common/Json.hpp"
#include "common/OrderedMap.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// Which label the no-smoking sign shows: a fixed label, or one chosen by an L-variable's value.
struct SignLabelRule {
  std::optional<std::string> Fixed;
  /// "L:" form.
  std::optional<std::string> Variable;
  /// Integer value text to label.
  std::optional<OrderedMap<std::string, std::string>> Values;

  static constexpr std::string_view DefaultLabel = "noSmoking";

  /// The rule of a profile without a usable label: always "noSmoking".
  static SignLabelRule Default();
  /// The rule of a profile's raw label JSON (undefined or null when absent); anything that is not a
  /// usable label or variable form gives the default rule.
  static SignLabelRule From(const JsonValue& raw);

  /// The label for the sample's L-variables: the fixed label; else the variable's value rounded to
  /// an integer (halves to even) looked up in Values; else "noSmoking".
  std::string Label(const sim::LVarMap& lvars) const;

  friend bool operator==(const SignLabelRule&, const SignLabelRule&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SignLabelRule& value);
};

}  // namespace aislewing::flight
