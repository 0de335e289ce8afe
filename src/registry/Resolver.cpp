#include "registry/Resolver.hpp"

#include "common/Text.hpp"

namespace aislewing::registry {

std::optional<std::string> Resolver::PresentationMapProduct(const JsonObject* presentation) {
  if (presentation == nullptr) return std::nullopt;
  const JsonValue* screens = presentation->Find("screens");
  if (screens == nullptr || !screens->IsObject()) return std::nullopt;
  const JsonValue* map = screens->AsObject().Find("map");
  if (map == nullptr || !map->IsObject()) return std::nullopt;
  const JsonValue* product = map->AsObject().Find("product");
  if (product == nullptr || !product->IsString() || Text::IsNullOrWhiteSpace(product->AsString())) {
    return std::nullopt;
  }
  return product->AsString();
}

}  // namespace aislewing::registry
