#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/Json.hpp"
#include "common/OrderedMap.hpp"

namespace aislewing::registry {

/// A no-smoking label chosen by the value of a simulator variable.
struct FromVariable {
  /// The variable's name as written in the JSON; never empty.
  std::string Variable;
  /// Value of the variable as text to a known label; at least one entry; keys compared exactly.
  OrderedMap<std::string, std::string> Values;

  friend bool operator==(const FromVariable&, const FromVariable&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FromVariable& value);
};

/// What a no-smoking label JSON means: a fixed label, a rule, or the error text that says why it
/// is neither. At most one is set; none when the profile states no label.
struct SignLabelResult {
  std::optional<std::string> Label;
  std::optional<FromVariable> Rule;
  std::optional<std::string> Error;

  friend bool operator==(const SignLabelResult&, const SignLabelResult&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SignLabelResult& value);
};

/// The labels a cabin's no-smoking sign may show, and the one reading of a profile's label JSON
/// that the cross-reference check and the flight state share. Stateless.
struct SignLabels {
  SignLabels() = delete;

  /// The known labels, compared exactly.
  static constexpr std::array<std::string_view, 4> Labels{"noSmoking", "noPed", "noSmokingNoPed",
                                                          "noMobile"};

  static bool IsLabel(std::string_view text);

  /// Reads a profile's "noSmokingLabel" value (undefined or null when absent). Never throws: every
  /// problem becomes the result's error text.
  static SignLabelResult Parse(const JsonValue& node);
};

}  // namespace aislewing::registry
