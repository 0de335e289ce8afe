#pragma once

#include <cstddef>
#include <string_view>

namespace aislewing::detail {

/// One named character reference: its name as written after "&" (with the ";" when the name
/// takes one) and the UTF-8 text it stands for.
struct HtmlEntity {
  std::string_view Name;
  std::string_view Value;
};

extern const HtmlEntity kHtmlEntities[];
extern const std::size_t kHtmlEntityCount;

}  // namespace aislewing::detail
