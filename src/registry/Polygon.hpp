#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <vector>

namespace aislewing::registry {

/// One time-zone polygon of the boundary file. Coordinates are integers in 1/Scale degree:
/// x = longitude × Scale, y = latitude × Scale. A ring is a flat list x0, y0, x1, y1, …, closed
/// implicitly; outer boundaries and holes alike, since containment is decided by the even-odd rule
/// over all rings together.
struct Polygon {
  /// Index into TimeZoneBoundaries::Zones.
  std::int32_t Zone = 0;
  std::vector<std::vector<std::int32_t>> Rings;
  /// Bounding box over every point of every ring; filled when the index is built.
  std::int32_t MinX = std::numeric_limits<std::int32_t>::max();
  std::int32_t MinY = std::numeric_limits<std::int32_t>::max();
  std::int32_t MaxX = std::numeric_limits<std::int32_t>::min();
  std::int32_t MaxY = std::numeric_limits<std::int32_t>::min();

  /// Even-odd test of the point (scaled units) against all rings; a point in a hole is outside.
  bool Contains(double x, double y) const;

  friend bool operator==(const Polygon&, const Polygon&) = default;
  /// Prints `Zone` and `Rings`.
  friend std::ostream& operator<<(std::ostream& os, const Polygon& value);
};

}  // namespace aislewing::registry
