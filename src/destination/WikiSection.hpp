#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::destination {

/// One heading section of an article, or the article itself (the root, level 1, no title).
struct WikiSection {
  /// 1 for the root; otherwise the number of "=" of the heading (1 to 6).
  std::int32_t Level = 1;
  /// The heading text, cleaned; empty for the root.
  std::string Title;
  /// The raw lines up to the next heading, each followed by "\n", comments removed.
  std::string Body;
  std::vector<WikiSection> Children;

  /// The first section below this one (depth-first, document order) with the same title.
  const WikiSection* Find(std::string_view title) const;
  /// The first direct child with the same title.
  const WikiSection* Child(std::string_view title) const;
  /// Visits this section, then every descendant depth-first in document order, while `visit`
  /// returns true; returns false when a visit stopped it.
  template <typename Visit>
  bool All(Visit&& visit) const {
    if (!visit(*this)) return false;
    for (const auto& child : Children) {
      if (!child.All(visit)) return false;
    }
    return true;
  }

  friend bool operator==(const WikiSection&, const WikiSection&) = default;
  friend std::ostream& operator<<(std::ostream& os, const WikiSection& value);
};

}  // namespace aislewing::destination
