/*
 * Reads a template's named parameters by scanning them in order. Get builds on Find and treats a
 * blank value like a missing one, whereas Find returns it as it stands, by a pointer into Named.
 */
#include "destination/WikiTemplate.hpp"

#include "common/Text.hpp"

namespace aislewing::destination {

const std::string* WikiTemplate::Find(std::string_view key) const {
  for (const auto& [name, value] : Named) {
    if (Text::EqualsOrdinalIgnoreCase(name, key)) return &value;
  }
  return nullptr;
}

std::optional<std::string> WikiTemplate::Get(std::string_view key) const {
  const std::string* value = Find(key);
  if (value == nullptr || Text::IsNullOrWhiteSpace(*value)) return std::nullopt;
  return std::string(Text::Trim(*value));
}

std::ostream& operator<<(std::ostream& os, const WikiTemplate& value) {
  return os << "WikiTemplate { Name = " << value.Name << ", Named = Map, Positional = List }";
}

}  // namespace aislewing::destination
