#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "registry/BoundaryWriter.hpp"

namespace aislewing::registry::test {

using Ring = std::vector<std::pair<double, double>>;

/// An axis-aligned rectangle ring of (longitude, latitude) points.
inline Ring Box(double west, double south, double east, double north) {
  return {{west, south}, {east, south}, {east, north}, {west, north}, {west, south}};
}

/// How much of a world map of time zones MakeWorldMap draws.
struct WorldMapOptions {
  /// Halvings of every land border between two corners of the zone lattice; coasts take two
  /// more. 11 gives borders and coasts about as dense in points as the published boundaries.
  int BorderLevels = 4;
  int IslandCount = 200;
  std::uint64_t Seed = 1;
  /// Zones are cut along the lines of a quadtree this deep over the world (the published
  /// boundaries come cut to the leaves of theirs), so that most land lies near a straight cut;
  /// 0 leaves them whole.
  int LeafDepth = 8;
};

/// A place worth asking about, in degrees.
struct MapPlace {
  double LatitudeDeg = 0;
  double LongitudeDeg = 0;
  std::string What;
};

struct WorldMap {
  std::vector<BoundaryShape> Shapes;
  /// Corners where three zones meet, points on shared borders, enclaves, lakes, the poles and
  /// the antimeridian.
  std::vector<MapPlace> Places;
  /// Every land mass's box (west, south, east, north), for points on land.
  std::vector<std::array<double, 4>> LandBoxes;
};

namespace world_map_detail {

/// A land mass cut into a lattice of zones. Sides on the antimeridian or a pole are straight
/// cuts; the others are coast.
struct Landmass {
  double West, South, East, North;
  int Columns, Rows;
};

inline constexpr std::array<Landmass, 8> Landmasses{{
    {-130, 15, -60, 65, 9, 6},   // 54 zones
    {-80, -55, -35, 10, 6, 8},   // 48
    {-15, -35, 50, 70, 9, 14},   // 126
    {55, 5, 145, 70, 14, 9},     // 126
    {113, -40, 153, -12, 8, 4},  // 32
    {160, 50, 180, 70, 2, 2},    // 4, its east side on the antimeridian
    {-180, 50, -165, 70, 2, 2},  // the same zones go on west of the antimeridian
    {-180, -90, 180, -63, 7, 1}  // a polar cap
}};

inline bool StraightWest(const Landmass& m) {
  return m.West <= -180;
}
inline bool StraightEast(const Landmass& m) {
  return m.East >= 180;
}
inline bool StraightSouth(const Landmass& m) {
  return m.South <= -90;
}

inline std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x7F4A7C159E3779B9ull + (a << 6) + (a >> 2));
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

/// A lattice corner; corners on a straight cut stay on it, and the corners of the two lattices
/// that meet at the antimeridian meet there.
inline std::pair<double, double> Corner(const Landmass& m, int mi, int i, int j,
                                        std::uint64_t seed) {
  const double w = (m.East - m.West) / m.Columns, h = (m.North - m.South) / m.Rows;
  std::mt19937_64 random(
      Mix(Mix(seed, static_cast<std::uint64_t>(mi)), static_cast<std::uint64_t>(i * 1000 + j)));
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  double lon = m.West + i * w + jitter(random) * w;
  double lat = m.South + j * h + jitter(random) * h;
  const bool westCut = i == 0 && StraightWest(m), eastCut = i == m.Columns && StraightEast(m);
  if (westCut || eastCut || i == 0 || i == m.Columns) lon = m.West + i * w;
  if (j == 0 || j == m.Rows || westCut || eastCut) lat = m.South + j * h;
  return {lon, lat};
}

/// A border from `a` to `b`: each segment's midpoint moved sideways by a random share of its
/// length, level after level, so that the line wanders at every scale as borders and coasts do.
/// The same key draws the same line, so the zones either side share their border point for
/// point. Without `rough` the line is straight, with as many points.
inline Ring Border(std::pair<double, double> a, std::pair<double, double> b, int levels,
                   double rough, std::uint64_t key) {
  std::mt19937_64 random(key);
  std::uniform_real_distribution<double> unit(-1, 1);
  Ring line{a, b};
  for (int level = 0; level < levels; ++level) {
    Ring finer;
    finer.reserve(line.size() * 2);
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
      const auto [x1, y1] = line[k];
      const auto [x2, y2] = line[k + 1];
      const double shift = rough * unit(random);
      finer.push_back(line[k]);
      finer.emplace_back(0.5 * (x1 + x2) - shift * (y2 - y1), 0.5 * (y1 + y2) + shift * (x2 - x1));
    }
    finer.push_back(line.back());
    line = std::move(finer);
  }
  return line;
}

/// A closed fractal ring around a centre, in (longitude, latitude).
inline Ring Blob(double lon, double lat, double radius, int corners, int levels, double rough,
                 std::uint64_t key) {
  std::mt19937_64 random(key);
  std::uniform_real_distribution<double> unit(0.7, 1.0);
  Ring ring;
  std::pair<double, double> first{};
  std::pair<double, double> previous{};
  for (int k = 0; k <= corners; ++k) {
    const double angle = 2 * std::numbers::pi * (k % corners) / corners;
    const double r = k == corners ? 0 : radius * unit(random);
    const std::pair<double, double> corner =
        k == corners ? first : std::pair{lon + r * std::cos(angle), lat + r * std::sin(angle)};
    if (k == 0) {
      first = previous = corner;
      continue;
    }
    Ring side = Border(previous, corner, levels, rough, Mix(key, static_cast<std::uint64_t>(k)));
    ring.insert(ring.end(), side.begin(), side.end() - 1);
    previous = corner;
  }
  ring.push_back(ring.front());
  return ring;
}

/// The part of a ring on one side of a line (Sutherland–Hodgman): x ≥ at (or ≤ at when not
/// `above`) for `axis` 0, y for axis 1. Where a ring leaves and comes back, the cut joins the
/// two along the line, as clipped boundary data does.
inline Ring ClipSide(const Ring& ring, int axis, double at, bool above) {
  const auto coordinate = [axis](const std::pair<double, double>& p) {
    return axis == 0 ? p.first : p.second;
  };
  const auto keeps = [&](const std::pair<double, double>& p) {
    return above ? coordinate(p) >= at : coordinate(p) <= at;
  };
  Ring out;
  if (ring.empty()) return out;
  std::pair<double, double> previous = ring.back();
  for (const auto& point : ring) {
    if (keeps(point) != keeps(previous)) {
      const double t = (at - coordinate(previous)) / (coordinate(point) - coordinate(previous));
      std::pair<double, double> cut{previous.first + t * (point.first - previous.first),
                                    previous.second + t * (point.second - previous.second)};
      (axis == 0 ? cut.first : cut.second) = at;
      out.push_back(cut);
    }
    if (keeps(point)) out.push_back(point);
    previous = point;
  }
  if (out.size() < 3) out.clear();
  return out;
}

/// Cuts a zone's rings (outer boundary and holes) into the leaves of the quadtree below the box,
/// `depth` levels down, appending a polygon per leaf that some ring reaches.
inline void CutToLeaves(const std::string& zone, const std::vector<Ring>& rings,
                        std::array<double, 4> box, int depth, std::vector<BoundaryShape>& out) {
  if (rings.empty() || rings.front().empty()) return;
  if (depth == 0) {
    out.push_back({zone, rings});
    return;
  }
  const auto [west, south, east, north] = box;
  const double middle = 0.5 * (west + east), centre = 0.5 * (south + north);
  for (const bool eastHalf : {false, true}) {
    std::vector<Ring> side;
    for (const Ring& ring : rings) {
      Ring part = ClipSide(ring, 0, middle, eastHalf);
      if (!part.empty()) side.push_back(std::move(part));
    }
    // The outer boundary comes first; a half that it misses holds nothing of the zone.
    if (side.empty() || ClipSide(rings.front(), 0, middle, eastHalf).empty()) continue;
    for (const bool northHalf : {false, true}) {
      std::vector<Ring> quarter;
      for (const Ring& ring : side) {
        Ring part = ClipSide(ring, 1, centre, northHalf);
        if (!part.empty()) quarter.push_back(std::move(part));
      }
      if (quarter.empty() || ClipSide(side.front(), 1, centre, northHalf).empty()) continue;
      CutToLeaves(zone, quarter,
                  {eastHalf ? middle : west, northHalf ? centre : south, eastHalf ? east : middle,
                   northHalf ? north : centre},
                  depth - 1, out);
    }
  }
}

}  // namespace world_map_detail

/// A world map shaped like the published time-zone boundaries: land masses cut into zones whose
/// shared borders and coasts wander at every scale, islands off the coasts, lakes and enclaves
/// cut out of zones, zones across the antimeridian, and a polar cap down to the pole; every zone
/// cut along the lines of a quadtree's leaves, as the published data comes (at full detail with
/// 13 917 islands: 419 zones, 55 460 polygons, 5.6 million points).
inline WorldMap MakeWorldMap(const WorldMapOptions& options) {
  using namespace world_map_detail;
  WorldMap map;
  std::mt19937_64 random(options.Seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const int levels = options.BorderLevels;
  const auto zoneName = [](int mi, int i, int j) {
    // The lattice west of the antimeridian goes on with the zones east of it.
    if (mi == 6 && i == 0) mi = 5, i = 1;
    return "Zone/M" + std::to_string(mi) + "C" + std::to_string(i) + "R" + std::to_string(j);
  };
  std::vector<std::size_t> tileOf;  // first tile of each land mass
  std::vector<std::pair<std::size_t, Ring>> holes;
  int enclaves = 0;
  for (int mi = 0; mi < static_cast<int>(Landmasses.size()); ++mi) {
    const Landmass& m = Landmasses[mi];
    tileOf.push_back(map.Shapes.size());
    map.LandBoxes.push_back({m.West, m.South, m.East, m.North});
    const auto key = [&](int kind, int i, int j) {
      return Mix(Mix(options.Seed, static_cast<std::uint64_t>(mi * 4 + kind)),
                 static_cast<std::uint64_t>(i * 1000 + j));
    };
    // Row border j from corner (i, j) to (i + 1, j); column border i from (i, j) to (i, j + 1).
    const auto rowBorder = [&](int i, int j) {
      const bool cut = j == 0 && StraightSouth(m);
      const bool coast = j == 0 || j == m.Rows;
      return Border(Corner(m, mi, i, j, options.Seed), Corner(m, mi, i + 1, j, options.Seed),
                    coast && !cut ? levels + 2 : levels,
                    cut     ? 0.0
                    : coast ? 0.3
                            : 0.22,
                    key(0, i, j));
    };
    const auto columnBorder = [&](int i, int j) {
      const bool cut = (i == 0 && StraightWest(m)) || (i == m.Columns && StraightEast(m));
      const bool coast = i == 0 || i == m.Columns;
      return Border(Corner(m, mi, i, j, options.Seed), Corner(m, mi, i, j + 1, options.Seed),
                    coast && !cut ? levels + 2 : levels,
                    cut     ? 0.0
                    : coast ? 0.3
                            : 0.22,
                    key(1, i, j));
    };
    for (int j = 0; j < m.Rows; ++j) {
      for (int i = 0; i < m.Columns; ++i) {
        Ring ring = rowBorder(i, j);
        const Ring east = columnBorder(i + 1, j);
        ring.insert(ring.end(), east.begin() + 1, east.end());
        const Ring north = rowBorder(i, j + 1);
        ring.insert(ring.end(), north.rbegin() + 1, north.rend());
        const Ring west = columnBorder(i, j);
        ring.insert(ring.end(), west.rbegin() + 1, west.rend());
        map.Shapes.push_back({zoneName(mi, i, j), {std::move(ring)}});
        const auto [lon0, lat0] = Corner(m, mi, i, j, options.Seed);
        if (i > 0 && j > 0 && i < m.Columns && j < m.Rows) {
          map.Places.push_back({lat0, lon0, "corner of four zones"});
        }
        const Ring& south = map.Shapes.back().Rings.front();
        const auto& [sx, sy] = south[south.size() / 9];
        map.Places.push_back({sy, sx, "point of a shared border"});
        // Every seventh zone has a lake, and every third of those an enclave of its own zone.
        const std::size_t tile = map.Shapes.size() - 1;
        if (tile % 7 == 3 && m.Rows > 1) {
          const double w = (m.East - m.West) / m.Columns, h = (m.North - m.South) / m.Rows;
          const double lon = m.West + (i + 0.5) * w, lat = m.South + (j + 0.5) * h;
          Ring lake =
              Blob(lon, lat, 0.12 * std::min(w, h), 6, std::max(1, levels - 3), 0.2, key(2, i, j));
          const bool enclave = tile % 21 == 3;
          map.Places.push_back({lat, lon, enclave ? "inside an enclave" : "on a lake"});
          map.Places.push_back({lake[3].second, lake[3].first,
                                enclave ? "on an enclave's border" : "on a lake's shore"});
          if (enclave) {
            map.Shapes.push_back({"Enclave/E" + std::to_string(enclaves++), {lake}});
          }
          holes.emplace_back(tile, std::move(lake));
        }
      }
    }
  }
  for (auto& [tile, hole] : holes) map.Shapes[tile].Rings.push_back(std::move(hole));
  // Islands take the zone of the shape nearest to them, as the map stood before the cut.
  std::vector<std::string> zoneOfShape;
  for (const BoundaryShape& shape : map.Shapes) zoneOfShape.push_back(shape.Zone);
  if (options.LeafDepth > 0) {
    // Corners of leaves and points on their lines, inside each land mass.
    const double leafWidth = 360.0 / (1 << options.LeafDepth);
    const double leafHeight = 180.0 / (1 << options.LeafDepth);
    for (const Landmass& m : Landmasses) {
      const double lon = -180 + std::round((0.5 * (m.West + m.East) + 180) / leafWidth) * leafWidth;
      const double lat =
          -90 + std::round((0.5 * (m.South + m.North) + 90) / leafHeight) * leafHeight;
      map.Places.push_back({lat, lon, "corner of four leaves"});
      map.Places.push_back({lat + 0.37 * leafHeight, lon, "on a leaf's line"});
      map.Places.push_back({lat, lon - 0.61 * leafWidth, "on a leaf's line"});
    }
    std::vector<BoundaryShape> whole = std::move(map.Shapes);
    map.Shapes.clear();
    for (const BoundaryShape& shape : whole) {
      CutToLeaves(shape.Zone, shape.Rings, {-180, -90, 180, 90}, options.LeafDepth, map.Shapes);
    }
  }
  map.Places.push_back({60, 180, "on the antimeridian"});
  map.Places.push_back({60, -180, "on the antimeridian"});
  map.Places.push_back({55.5, 179.99995, "just west of the antimeridian"});
  map.Places.push_back({55.5, -179.99995, "just east of the antimeridian"});
  map.Places.push_back({-90, 0, "the south pole"});
  map.Places.push_back({-90, -180, "the south pole on the antimeridian"});
  map.Places.push_back({-89.99, 60, "by the south pole on a zone border"});
  map.Places.push_back({90, 0, "the north pole"});
  map.Places.push_back({89.998, 179.998, "by the north pole"});
  // Islands off the coasts, large ones few, each in the zone of the coast nearest to it.
  for (int n = 0; n < options.IslandCount; ++n) {
    const std::size_t mi = static_cast<std::size_t>(unit(random) * 5);
    const Landmass& m = Landmasses[mi];
    const double offshore = 0.15 + 3 * unit(random) * unit(random);
    const int side = static_cast<int>(unit(random) * 4);
    const double along = unit(random);
    double lat = 0, lon = 0;
    if (side < 2) {
      lon = m.West + along * (m.East - m.West);
      lat = side == 0 ? m.South - offshore : m.North + offshore;
    } else {
      lat = m.South + along * (m.North - m.South);
      lon = side == 2 ? m.West - offshore : m.East + offshore;
    }
    const int column = std::clamp(static_cast<int>((lon - m.West) / (m.East - m.West) * m.Columns),
                                  0, m.Columns - 1);
    const int row =
        std::clamp(static_cast<int>((lat - m.South) / (m.North - m.South) * m.Rows), 0, m.Rows - 1);
    const std::size_t tile = tileOf[mi] + static_cast<std::size_t>(row * m.Columns + column);
    const double radius = 0.01 + 0.1 * std::pow(unit(random), 3);
    const int islandLevels = radius > 0.05 ? 4 : 3;
    Ring ring = Blob(lon, lat, radius, 6, islandLevels, 0.2, Mix(options.Seed + 7, n));
    if (n % 50 == 0) map.Places.push_back({ring[1].second, ring[1].first, "on an island's shore"});
    map.Shapes.push_back({zoneOfShape[tile % zoneOfShape.size()], {std::move(ring)}});
  }
  return map;
}

}  // namespace aislewing::registry::test
