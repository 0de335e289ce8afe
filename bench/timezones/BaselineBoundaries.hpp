#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "registry/Polygon.hpp"
#include "registry/TimeZoneBoundaries.hpp"

namespace aislewing::bench {

using registry::BoundaryLimits;
using registry::Polygon;

/// The boundary lookup as it stood before the compact index: polygons as nested vectors, per-band
/// copies of the edges, all sixteen probes run. Kept as the bench's baseline.
///
/// Threading: immutable once built; every member may be called from any thread at once.
class BaselineBoundaries {
 public:
  static constexpr int GridColumns = 360;
  static constexpr int GridRows = 180;
  static constexpr int FormatVersion = 1;

  /// Builds the set from its parts and indexes it; fails as invalid data on a scale below 1 or a
  /// polygon naming a zone that isn't in `zones`.
  BaselineBoundaries(std::string release, std::int32_t scale, std::vector<std::string> zones,
                     std::vector<Polygon> polygons, const BoundaryLimits& limits = {});
  BaselineBoundaries(BaselineBoundaries&&) noexcept;
  BaselineBoundaries& operator=(BaselineBoundaries&&) noexcept;
  ~BaselineBoundaries();

  /// Reads a gzip-compressed boundary file from the stream (left open). Fails with InvalidDataError
  /// (format violations, bad gzip, caps exceeded), EndOfDataError or ArithmeticOverflowError.
  static BaselineBoundaries Read(std::istream& stream, const BoundaryLimits& limits = {});

  const std::string& Release() const { return release_; }
  /// Coordinate units per degree.
  std::int32_t Scale() const { return scale_; }
  const std::vector<std::string>& Zones() const { return zones_; }
  /// In file order, with their bounding boxes filled.
  const std::vector<Polygon>& Polygons() const { return polygons_; }
  /// Ascending indexes of the polygons whose bounding box touches the cell (row × 360 + column).
  std::vector<std::int32_t> Cell(int cell) const;

  /// The zone at the point, searching 0.003° and then 0.006° around it when the point falls in a
  /// gap between polygons; none for NaN input or when nothing is found.
  std::optional<std::string> ZoneAt(double latitudeDeg, double longitudeDeg) const;

  /// The zone index at a point whose latitude is already clamped to -90…90 and whose longitude is
  /// normalised; no probing. The first polygon in file order that holds the point wins.
  std::optional<std::int32_t> ZoneIndexAt(double latitudeDeg, double longitudeDeg) const;

  /// Longitude moved into [-180, 180) (180 becomes -180).
  static double NormalizeLongitude(double longitudeDeg);
  /// Grid cell of a point: row × 360 + column.
  static int CellOf(double latitudeDeg, double longitudeDeg);

 private:
  struct EdgeIndex;

  void BuildIndex(const BoundaryLimits& limits);
  /// Per cell of the polygon's span (row-major), whether its boundary crosses the cell or the
  /// cell lies wholly inside or outside it.
  std::vector<std::uint32_t> ClassifyCells(std::size_t polygon, int c0, int c1, int r0,
                                           int r1) const;
  std::optional<std::int32_t> ProbedZoneIndexAt(double latitudeDeg, double longitudeDeg) const;

  std::string release_;
  std::int32_t scale_ = 1;
  std::vector<std::string> zones_;
  std::vector<Polygon> polygons_;
  /// The grid in compressed rows: cell c holds cellEntries_[cellStart_[c] … cellStart_[c + 1]).
  /// An entry is a polygon index with, in its top two bits, what the polygon is for the whole
  /// cell: crossed by its boundary (ring test needed), or wholly inside or outside it.
  std::vector<std::uint32_t> cellStart_;
  std::vector<std::uint32_t> cellEntries_;
  /// Per polygon, its edges bucketed by latitude band, so the ring test only looks at edges that
  /// can cross the point's latitude. Gives the same answer as Polygon::Contains.
  std::vector<EdgeIndex> edgeIndexes_;
};

}  // namespace aislewing::bench
