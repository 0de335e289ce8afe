#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aislewing::destination {

/// One template call of wikitext.
struct WikiTemplate {
  /// Trimmed and lower-cased (invariant).
  std::string Name;
  /// Named parameters in the order their keys first appear; keys are unique ignoring case and
  /// a repeated key holds its last value.
  std::vector<std::pair<std::string, std::string>> Named;
  std::vector<std::string> Positional;

  /// The value of a named parameter, its key matched ordinally ignoring case.
  const std::string* Find(std::string_view key) const;
  /// The named value trimmed, or nothing when it is missing, empty or only white space.
  std::optional<std::string> Get(std::string_view key) const;

  friend bool operator==(const WikiTemplate&, const WikiTemplate&) = default;
  friend std::ostream& operator<<(std::ostream& os, const WikiTemplate& value);
};

}  // namespace aislewing::destination
