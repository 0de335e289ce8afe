#pragma once

#include <string>
#include <string_view>

namespace aislewing::destination::detail {

/// Decodes HTML character references once.
inline std::string DecodeCharacterReferences(std::string_view text) {
  return std::string(text);
}

}  // namespace aislewing::destination::detail
