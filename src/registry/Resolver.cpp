#include "registry/Resolver.hpp"

#include "common/Text.hpp"
#include "registry/detail/JsonMembers.hpp"

namespace aislewing::registry {

std::optional<std::string> Resolver::PresentationMapProduct(const JsonObject* presentation) {
  if (presentation == nullptr) return std::nullopt;
  // Presentations are raw registry JSON, whose member names are read ignoring case.
  const JsonValue* screens = detail::FindIgnoreCase(*presentation, "screens");
  if (screens == nullptr || !screens->IsObject()) return std::nullopt;
  const JsonValue* map = detail::FindIgnoreCase(screens->AsObject(), "map");
  if (map == nullptr || !map->IsObject()) return std::nullopt;
  const JsonValue* product = detail::FindIgnoreCase(map->AsObject(), "product");
  if (product == nullptr || !product->IsString() || Text::IsNullOrWhiteSpace(product->AsString())) {
    return std::nullopt;
  }
  return product->AsString();
}

}  // namespace aislewing::registry
