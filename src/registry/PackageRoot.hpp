#pragma once

#include <string>

#include "common/JsonBind.hpp"

namespace aislewing::registry {

/// A folder to scan for packages, with where it comes from ("shipped", "installed", "extra").
struct PackageRoot {
  std::string Path;
  std::string Origin;
  friend bool operator==(const PackageRoot&, const PackageRoot&) = default;
};
AISLEWING_JSON_FIELDS(PackageRoot, Path, Origin)

}  // namespace aislewing::registry
