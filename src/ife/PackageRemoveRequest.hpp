#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// Which installed package to remove: its folder as the package report lists it.
struct PackageRemoveRequest {
  std::optional<std::string> Path;
};
AISLEWING_WIRE_RECORD(PackageRemoveRequest, Path)

}  // namespace aislewing::ife
