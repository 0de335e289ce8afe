#pragma once

#include <optional>
#include <string>

#include "common/Json.hpp"

namespace aislewing::registry {

/// Works out what a flight's screens show from the registries.
///
/// Threading: stateless.
class Resolver {
 public:
  Resolver() = delete;

  /// The map product a presentation names at "screens" → "map" → "product" (names ignoring
  /// case), unchanged; none when the presentation is null, a step is missing or not an object,
  /// or the product is not a string or is blank.
  static std::optional<std::string> PresentationMapProduct(const JsonObject* presentation);
};

}  // namespace aislewing::registry
