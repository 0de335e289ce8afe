#pragma once

#include <string>
#include <vector>

#include "registry/BoundaryWriter.hpp"

namespace aislewing::registry::test {

using Ring = std::vector<std::pair<double, double>>;

/// An axis-aligned rectangle ring of (longitude, latitude) points.
inline Ring Box(double west, double south, double east, double north) {
  return {{west, south}, {east, south}, {east, north}, {west, north}, {west, south}};
}

}  // namespace aislewing::registry::test
