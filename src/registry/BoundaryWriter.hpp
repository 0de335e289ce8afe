#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::registry {

/// One shape to write: a zone name and its rings of (longitude, latitude) points in degrees.
/// Outer rings and holes alike; GeoJSON's repeated closing point may stay.
struct BoundaryShape {
  std::string Zone;
  std::vector<std::vector<std::pair<double, double>>> Rings;
};

/// Writes time-zone boundary files ("AWTZ", format version 1) as TimeZoneBoundaries reads them.
/// Zones are numbered in the order of their first shape; shapes keep their order, which is the
/// tie-break of overlapping polygons.
struct BoundaryWriter {
  BoundaryWriter() = delete;

  /// The decompressed layout. A coordinate becomes the nearest integer of degrees × `scale`,
  /// saturated to 32 bits.
  static std::string Encode(std::string_view release, std::int32_t scale,
                            const std::vector<BoundaryShape>& shapes);
  /// The file: Encode's bytes as one gzip stream.
  static std::string Write(std::string_view release, std::int32_t scale,
                           const std::vector<BoundaryShape>& shapes);
};

}  // namespace aislewing::registry
