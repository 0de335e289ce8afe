/*
 * Packs time-zone polygons into a compact binary layout and compresses it. Encode first numbers
 * the zones, then writes the header, the zone names and the shapes, which refer to zones by
 * number. Each list is preceded by its count, so a reader knows how many items follow.
 */
#include "registry/BoundaryWriter.hpp"

#include <cmath>
#include <stdexcept>

#include "common/Gzip.hpp"
#include "registry/TimeZoneBoundaries.hpp"
#include "registry/detail/Reader.hpp"

namespace aislewing::registry {

std::string BoundaryWriter::Encode(std::string_view release, std::int32_t scale,
                                   const std::vector<BoundaryShape>& shapes) {
  if (scale < 1) throw std::invalid_argument("The coordinate scale must be at least 1.");
  std::vector<std::string_view> zones;
  std::vector<std::uint32_t> zoneOfShape;
  for (const BoundaryShape& shape : shapes) {
    // Shapes of zones A, B, A get the numbers 0, 1, 0, and the name A is stored once.
    std::uint32_t index = 0;
    while (index < zones.size() && zones[index] != shape.Zone) ++index;
    if (index == zones.size()) zones.push_back(shape.Zone);
    zoneOfShape.push_back(index);
  }

  std::string out = "AWTZ";
  out.push_back(static_cast<char>(TimeZoneBoundaries::FormatVersion));
  detail::AppendString(out, release);
  detail::AppendVarint(out, static_cast<std::uint32_t>(scale));
  detail::AppendVarint(out, static_cast<std::uint32_t>(zones.size()));
  for (const std::string_view zone : zones) detail::AppendString(out, zone);
  detail::AppendVarint(out, static_cast<std::uint32_t>(shapes.size()));
  const auto scaled = [scale](double degrees) {
    return detail::SaturateToInt32(std::round(degrees * scale));
  };
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    detail::AppendVarint(out, zoneOfShape[i]);
    detail::AppendVarint(out, static_cast<std::uint32_t>(shapes[i].Rings.size()));
    for (const auto& ring : shapes[i].Rings) {
      detail::AppendVarint(out, static_cast<std::uint32_t>(ring.size()));
      // Starting each ring from zero writes its first point in full, so no ring depends on the one
      // before.
      std::uint32_t x = 0;
      std::uint32_t y = 0;
      for (const auto& [lon, lat] : ring) {
        // Unsigned arithmetic lets a difference of two far-apart coordinates wrap instead of
        // overflowing. At scale 1000, 10.001 after 10.000 is stored as the difference 1.
        const auto nx = static_cast<std::uint32_t>(scaled(lon));
        const auto ny = static_cast<std::uint32_t>(scaled(lat));
        detail::AppendVarint(out, detail::ZigzagEncode(static_cast<std::int32_t>(nx - x)));
        detail::AppendVarint(out, detail::ZigzagEncode(static_cast<std::int32_t>(ny - y)));
        x = nx;
        y = ny;
      }
    }
  }
  return out;
}

std::string BoundaryWriter::Write(std::string_view release, std::int32_t scale,
                                  const std::vector<BoundaryShape>& shapes) {
  return GzipCompress(Encode(release, scale, shapes));
}

}  // namespace aislewing::registry
