#pragma once

#include <string>

#include "common/JsonBind.hpp"

namespace aislewing::registry {

/// One definition that lost to another package's.
struct ReplacedEntry {
  /// The registry name, or "referenceData".
  std::string Registry;
  std::string Key;
  /// The package whose definition stays in force.
  std::string Winner;
  /// The package whose definition was dropped or overridden.
  std::string Loser;
  friend bool operator==(const ReplacedEntry&, const ReplacedEntry&) = default;
};
AISLEWING_JSON_FIELDS(ReplacedEntry, Registry, Key, Winner, Loser)

}  // namespace aislewing::registry
