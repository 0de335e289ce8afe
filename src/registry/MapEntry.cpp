/*
 * Tests a key against the fixed wording list by a linear, case-sensitive search.
 */
#include "registry/MapEntry.hpp"

#include <algorithm>

namespace aislewing::registry {

bool MapEntry::IsKnownString(std::string_view key) {
  return std::find(KnownStrings.begin(), KnownStrings.end(), key) != KnownStrings.end();
}

}  // namespace aislewing::registry
