#pragma once

#include <optional>
#include <string>

#include "common/Json.hpp"

namespace aislewing::registry {

/// Decides what one flight shows from the merged registries of the loaded packages.
class Resolver {
 public:
  /// The map product id a presentation names at "screens" > "map" > "product": none when the
  /// presentation is none, a step of that path is missing or not an object, or the product is not
  /// a string or is blank. The id is returned as written (not trimmed).
  static std::optional<std::string> PresentationMapProduct(const JsonObject* presentation);
};

}  // namespace aislewing::registry
