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
  std::size_t PolygonCount() const { return polygons_.size(); }
  /// The polygon at `index` in file order (below PolygonCount()), rebuilt from the compact store,
  /// with its bounding box filled.
  Polygon PolygonAt(std::size_t index) const;
  /// Points over all rings of all polygons.
  std::size_t VertexCount() const { return vertexCount_; }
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
  /// One stored point: 1/Scale degree units.
  struct Point {
    std::int32_t X, Y;
  };
  /// A point of the packed store, as a 16-bit offset from its block's anchor.
  struct PointOffset {
    std::int16_t X, Y;
  };
  /// A block of consecutive store positions in the packed store: its anchor, and where its
  /// points sit in widePoints_ when they spread too far for 16-bit offsets (NarrowBlock when
  /// they don't).
  struct PointBlock {
    std::int32_t X = 0, Y = 0;
    std::uint32_t Wide = 0;
  };
  /// A polygon of the compact store. Its rings are rings_[FirstRing … FirstRing + RingCount).
  struct Shape {
    std::int32_t Zone = 0;
    std::int32_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
    std::uint32_t FirstRing = 0;
    std::uint32_t RingCount = 0;
    /// Its latitude bands (see BuildBands), laid out by the first lookup that needs them and
    /// only read and written through std::atomic_ref; null until then. Beside the box, so that
    /// a ring test finds it in the cache line it has already read.
    mutable const std::uint32_t* Bands = nullptr;
  };
  /// A polygon's latitude bands of equal height from its lowest point up: per band, its runs of
  /// consecutive edges Runs[Starts[b] … Starts[b + 1]). A run is the first edge's store position
  /// shifted left by RunLengthBits, with its length - 1 in the low bits. No bands (Count 0) for
  /// a polygon of level edges only, which holds nothing.
  struct BandView {
    const std::uint32_t* Starts = nullptr;
    const std::uint32_t* Runs = nullptr;
    int Count = 0;
    double OriginY = 0;
    double Height = 1;
    /// The band of a point at y, clamped to the bands there are.
    int Of(double y) const;
  };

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
  /// Indexes the store once every polygon is in: boxes, grid and the cells no probe reaches;
  /// then packs the points. Cells' parts and polygons' bands wait for the lookups that need them.
  void BuildIndex(const BoundaryLimits& limits);
  /// The shape's latitude bands, laid out on first use.
  BandView BandsOf(const Shape& shape) const;
  /// Lays out the shape's bands: a table of the band count, where each band's runs start (with
  /// one closing entry), then the runs.
  const std::uint32_t* BuildBands(const Shape& shape) const;
  /// What a polygon is over the cell (crossed by its boundary, or wholly inside or outside it),
  /// with a bit per sub-part of 8 × 8 (row × 8 + column) of each part of the cell in `subs`
  /// that the boundary touches; a part is crossed when any of its sub-parts is. Takes its work
  /// from `budget`; where that runs out, every part and sub-part counts as crossed.
  std::uint32_t ClassifyInCell(const Shape& shape, int cell, std::uint64_t* subs,
                               std::uint64_t& budget) const;
  /// Writes a crossed part's header (part = row × 8 + column of its cell) from its `count`
  /// polygons and the sub-parts their boundaries cross: the palette's length (up to 15), a code
  /// per sub-part of 8 × 8 (two bits for up to three entries, else four; 0 for the ring test
  /// over the polygons, else the palette entry that answers), then the palette (zone + 1, or 0
  /// for none). Takes its work from `budget`; when that runs out, the header is left as it was
  /// (all zero: every point takes the ring test).
  void SubdividePart(int cell, int part, const std::uint32_t* polygons,
                     const std::uint64_t* crossedSubs, std::size_t count, std::int32_t closingZone,
                     std::uint32_t* header, std::uint64_t& budget) const;
  /// What the cell's entries give every point inside it (see CellIndex), building the cell's
  /// parts on the first call.
  std::int32_t CellZone(int cell) const;
  /// Builds the cell's parts and sub-parts from its entries; returns its cell value.
  std::int32_t LayOutCell(int cell) const;
  /// Reserves room for the tables built on first use, where the limits and the system allow;
  /// marks the cells that no probe from them can find a zone in, and the rest to be built (or,
  /// without the room, to take the ring test).
  void BuildReach(const BoundaryLimits& limits);
  /// Whether any probe around the point could find a zone.
  bool ProbesCanFind(double latitudeDeg, double longitudeDeg) const;
  /// Moves the store of points into the packed store once the grid is laid out.
  void PackPoints();
  /// A point of the packed store.
  Point PointAt(std::uint32_t position) const;
  /// Edges the ring test looks at for a point at y.
  std::size_t BandCost(const Shape& shape, double y) const;
  /// Polygon::Contains over the edges of the point's latitude band only.
  bool Contains(const Shape& shape, double x, double y) const;
  /// Polygon::Contains over every edge, where there is no room for bands.
  bool ContainsByEveryEdge(const Shape& shape, double x, double y) const;
  std::optional<std::int32_t> ZoneIndexInCell(double latitudeDeg, double longitudeDeg,
                                              int cell) const;
  /// The answer of a part's list of polygons, closed by a ListEnd entry.
  std::optional<std::int32_t> ZoneIndexInList(double x, double y, const std::uint32_t* list) const;
  std::optional<std::int32_t> ProbedZoneIndexAt(double latitudeDeg, double longitudeDeg) const;

  std::string release_;
  std::int32_t scale_ = 1;
  std::vector<std::string> zones_;
  std::vector<Shape> polygons_;
  std::size_t vertexCount_ = 0;
  /// Every ring stored as its last point followed by all its points, so that edge p of the
  /// store joins points_[p] to points_[p + 1]: edges need no storage of their own. Held while
  /// the set is read; lookups read the same positions from the packed store.
  std::vector<Point> points_;
  /// The packed store: the point at position p is its block's anchor plus pointOffsets_[p], or
  /// widePoints_[Wide + p % block size] in a wide block. Four bytes a point instead of eight.
  std::vector<PointBlock> pointBlocks_;
  std::vector<PointOffset> pointOffsets_;
  std::vector<Point> widePoints_;
  /// Where each ring's stored points begin; one closing entry past the last ring.
  std::vector<std::uint32_t> rings_;
  /// The grid in compressed rows: cell c holds the polygon indexes
  /// cellEntries_[cellStart_[c] … cellStart_[c + 1]).
  std::vector<std::uint32_t> cellStart_;
  std::vector<std::uint32_t> cellEntries_;
  /// A bit per cell whose value is NothingInReach, small enough to stay in the cache.
  std::vector<std::uint64_t> openSea_;
  /// Whether room was reserved for cells' parts and polygons' bands; without it, lookups take
  /// the ring test over every edge of their cell's polygons.
  bool tablesReserved_ = false;
  /// The cells' answers and their parts, built cell by cell as lookups first land in them.
  struct CellIndex;
  std::unique_ptr<CellIndex> cells_;
};

}  // namespace aislewing::registry
