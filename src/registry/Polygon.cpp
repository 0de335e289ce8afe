/*
 * Decides whether a point lies in a polygon by counting edge crossings over its rings, and prints
 * polygons as text.
 */
#include "registry/Polygon.hpp"

#include <cstddef>
#include <ostream>

namespace aislewing::registry {

bool Polygon::Contains(double x, double y) const {
  bool inside = false;
  for (const auto& ring : Rings) {
    const std::size_t n = ring.size() / 2;
    if (n == 0) continue;
    // Starting at the last point makes the first edge the one that closes the ring.
    std::size_t j = n - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const double xi = ring[2 * i];
      const double yi = ring[2 * i + 1];
      const double xj = ring[2 * j];
      const double yj = ring[2 * j + 1];
      // An edge counts if its ends lie on different sides of y and it crosses that height right of
      // x. The first test also skips level edges, which would divide by zero. In the square 0,0,
      // 4,0, 4,4, 0,4 the point (2, 1) flips once, at x = 4, and is inside.
      if ((yi > y) != (yj > y) && x < xi + (xj - xi) * (y - yi) / (yj - yi)) inside = !inside;
      j = i;
    }
  }
  return inside;
}

std::ostream& operator<<(std::ostream& os, const Polygon& value) {
  os << "Polygon { Zone = " << value.Zone << ", Rings = [";
  for (std::size_t r = 0; r < value.Rings.size(); ++r) {
    os << (r == 0 ? "[" : ", [");
    for (std::size_t k = 0; k < value.Rings[r].size(); ++k) {
      os << (k == 0 ? "" : ", ") << value.Rings[r][k];
    }
    os << "]";
  }
  return os << "] }";
}

}  // namespace aislewing::registry
