/*
 * Hands a route's bound values to its handler by name. Each getter goes through Find, which throws
 * for an undeclared name, and then looks at the kind the variant holds. Text and Int32 throw on
 * another kind, while the optional getters answer nullopt for it, which is how an absent value
 * reads.
 */
#include "api/BoundRequest.hpp"

#include "common/Text.hpp"

namespace aislewing::api {

const BoundRequest::Value& BoundRequest::Find(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    // Names match without regard to case, and the first match wins.
    if (Text::EqualsOrdinalIgnoreCase(key, name)) return value;
  }
  throw std::logic_error("the route declares no parameter " + std::string(name));
}

const std::string& BoundRequest::Text(std::string_view name) const {
  const auto* text = std::get_if<std::string>(&Find(name));
  if (text == nullptr) throw std::logic_error("parameter " + std::string(name) + " has no text");
  return *text;
}

std::optional<std::string> BoundRequest::OptionalText(std::string_view name) const {
  const auto& value = Find(name);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

std::int32_t BoundRequest::Int32(std::string_view name) const {
  const auto* number = std::get_if<std::int64_t>(&Find(name));
  if (number == nullptr) throw std::logic_error("parameter " + std::string(name) + " is no int");
  // Integers are held as 64 bits whatever their declared width. The cast checks no range, so the
  // value must already fit 32 bits when it is bound.
  return static_cast<std::int32_t>(*number);
}

std::optional<std::int32_t> BoundRequest::OptionalInt32(std::string_view name) const {
  if (const auto* number = std::get_if<std::int64_t>(&Find(name))) {
    return static_cast<std::int32_t>(*number);
  }
  return std::nullopt;
}

std::optional<std::int64_t> BoundRequest::OptionalInt64(std::string_view name) const {
  if (const auto* number = std::get_if<std::int64_t>(&Find(name))) return *number;
  return std::nullopt;
}

}  // namespace aislewing::api
