/*
 * Parses manifest text to a JSON tree first, so that a top-level null yields no manifest before
 * fields are bound.
 */
#include "registry/PackageManifest.hpp"

#include "registry/RegistryJson.hpp"

namespace aislewing::registry {

std::optional<PackageManifest> PackageManifest::Parse(std::string_view text) {
  const JsonValue tree = RegistryJson::Parse(text);
  if (tree.IsNull()) return std::nullopt;
  return FromJsonValue<PackageManifest>(tree);
}

}  // namespace aislewing::registry
