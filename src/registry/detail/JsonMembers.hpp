#pragma once

#include <string_view>
#include <utility>

#include "common/Json.hpp"
#include "common/Text.hpp"

namespace aislewing::registry::detail {

/// The last member whose name equals `name` ignoring case, or null. Raw JSON kept from registry
/// entries is read the way the registry reader reads typed members: names ignore case, and of
/// repeated members the last one counts.
inline const JsonValue* FindIgnoreCase(const JsonObject& object, std::string_view name) {
  const JsonValue* found = nullptr;
  for (const auto& member : object) {
    if (Text::EqualsOrdinalIgnoreCase(member.Name, name)) found = &member.Value;
  }
  return found;
}

inline JsonValue* FindIgnoreCase(JsonObject& object, std::string_view name) {
  return const_cast<JsonValue*>(FindIgnoreCase(std::as_const(object), name));
}

}  // namespace aislewing::registry::detail
