#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/Polygon.hpp"

namespace aislewing::registry {

namespace detail {
class BoundaryPolygons;
class CellIndex;
class Reader;
}  // namespace detail

/// Caps applied while reading a boundary file, so that a small hostile file can't make the reader
/// inflate or allocate without bound. Exceeding one of the first three fails the read as invalid
/// data.
struct BoundaryLimits {
  /// Decompressed bytes taken in.
  std::uint64_t MaxBytes = 256ull << 20;
  /// Zone names, polygons, rings and points together (each costs memory whatever it holds).
  std::uint64_t MaxVertices = 32ull << 20;
  /// Polygon references held by the one-degree grid over all cells.
  std::uint64_t MaxGridEntries = 16ull << 20;
  /// Address space reserved at load for the tables that lookups build as they need them (a
  /// world map asks a few hundred megabytes, of which only the pages written become resident).
  /// Where the set would need more, or the system refuses the reservation (an address-space
  /// limit, strict overcommit), nothing is reserved and every lookup takes the ring test over
  /// its cell's polygons: the same answers, only slower.
  std::uint64_t MaxReservedBytes = std::numeric_limits<std::uint64_t>::max();
};

/// The time-zone polygons of a boundary file ("AWTZ", gzip) with a one-degree grid index: tells
/// which IANA zone a point lies in, without any network service.
///
/// Threading: every member may be called from any thread at once. The polygons and the grid
/// never change once read; a cell's parts and a polygon's bands are built by the first lookup
/// that needs them (under locks striped by cell and by polygon) and published to the others
/// with release/acquire.
class TimeZoneBoundaries {
 public:
  static constexpr int GridColumns = 360;
  static constexpr int GridRows = 180;
  static constexpr int FormatVersion = 1;

  /// Builds the set from its parts and indexes it; fails as invalid data on a scale below 1 or a
  /// polygon naming a zone that isn't in `zones`.
  TimeZoneBoundaries(std::string release, std::int32_t scale, std::vector<std::string> zones,
                     std::vector<Polygon> polygons, const BoundaryLimits& limits = {});
  TimeZoneBoundaries(TimeZoneBoundaries&&) noexcept;
  TimeZoneBoundaries& operator=(TimeZoneBoundaries&&) noexcept;
  ~TimeZoneBoundaries();

  /// Opens the file for reading and runs Read; the file is closed on every path. A file that can't
  /// be opened fails with std::filesystem::filesystem_error.
  static TimeZoneBoundaries Load(const std::filesystem::path& path,
                                 const BoundaryLimits& limits = {});
  /// Reads a gzip-compressed boundary file from the stream (left open). Fails with InvalidDataError
  /// (format violations, bad gzip, caps exceeded), EndOfDataError or ArithmeticOverflowError.
  static TimeZoneBoundaries Read(std::istream& stream, const BoundaryLimits& limits = {});

  const std::string& Release() const { return release_; }
  /// Coordinate units per degree.
  std::int32_t Scale() const { return scale_; }
  const std::vector<std::string>& Zones() const { return zones_; }
  std::size_t PolygonCount() const;
  /// The polygon at `index` in file order (below PolygonCount()), rebuilt from the compact store,
  /// with its bounding box filled.
  Polygon PolygonAt(std::size_t index) const;
  /// Points over all rings of all polygons.
  std::size_t VertexCount() const;
  /// Bytes held by the loaded set: points, polygons, band index, grid and names.
  std::size_t MemoryBytes() const;
  /// Ascending indexes of the polygons whose bounding box touches the cell (row × 360 + column).
  std::vector<std::int32_t> Cell(int cell) const;

  /// The zone at the point, searching 0.003° and then 0.006° around it when the point falls in a
  /// gap between polygons; none for a NaN or infinite coordinate or when nothing is found.
  std::optional<std::string> ZoneAt(double latitudeDeg, double longitudeDeg) const;
  /// Visits the distinct zone names at the point and on four rings of twelve probes around it out
  /// to `radiusKm`, nearest first; `visit` returns false to stop early. Probes that land on a
  /// NaN or infinite coordinate find nothing.
  void ZonesNear(double latitudeDeg, double longitudeDeg, double radiusKm,
                 const std::function<bool(const std::string& zone)>& visit) const;

  /// The zone index at a point whose latitude is already clamped to -90…90 and whose longitude is
  /// normalised; no probing. The first polygon in file order that holds the point wins.
  std::optional<std::int32_t> ZoneIndexAt(double latitudeDeg, double longitudeDeg) const;

  /// Longitude moved into [-180, 180) (180 becomes -180).
  static double NormalizeLongitude(double longitudeDeg);
  /// Grid cell of a point: row × 360 + column.
  static int CellOf(double latitudeDeg, double longitudeDeg);

 private:
  TimeZoneBoundaries() = default;
  /// What a boundary file needs room for in the compact store.
  struct StoreCounts {
    /// Store positions its points take.
    std::size_t Points = 0;
    std::size_t Rings = 0;
    std::size_t Polygons = 0;
  };
  /// Reads the inflated bytes of a boundary file into `into`, or with none only checks them.
  static StoreCounts Parse(detail::Reader& reader, const BoundaryLimits& limits,
                           TimeZoneBoundaries* into);
  /// Indexes the polygons once every one is in: boxes, grid, the cells no probe reaches, and
  /// room for what lookups build; then packs the points. Cells' parts and polygons' bands wait
  /// for the lookups that need them.
  void BuildIndex(const BoundaryLimits& limits);
  std::optional<std::int32_t> ProbedZoneIndexAt(double latitudeDeg, double longitudeDeg) const;

  std::string release_;
  std::int32_t scale_ = 1;
  std::vector<std::string> zones_;
  /// The polygons and the index over them, each on the heap: the index refers to the polygons,
  /// which stay where they are when the set is moved.
  std::unique_ptr<detail::BoundaryPolygons> polygons_;
  std::unique_ptr<detail::CellIndex> cells_;
};

}  // namespace aislewing::registry
