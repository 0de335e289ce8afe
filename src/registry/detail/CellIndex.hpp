#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "registry/TimeZoneBoundaries.hpp"
#include "registry/detail/BoundaryArena.hpp"
#include "registry/detail/BoundaryPolygons.hpp"
#include "registry/detail/CellValue.hpp"
#include "registry/detail/Reader.hpp"

namespace aislewing::registry::detail {

/// floor(value) clamped to 0…last; NaN counts as 0, and values beyond 32 bits saturate.
inline int FloorToIndex(double value, int last) {
  return std::clamp(SaturateToInt32(std::floor(value)), 0, last);
}

/// The one-degree grid over a boundary set's polygons and what it gives the points of each
/// cell, built as lookups need it. A load lays out the grid (per cell, the polygons whose box
/// touches it) and marks the cells that no probe from them can find a zone in; the rest are
/// built cell by cell as lookups first land in them, so that most cells are never built, and
/// building one costs from tens of microseconds to a few milliseconds (with the bands of the
/// large polygons it meets).
///
/// A built cell is split into 8 × 8 parts, and a part that a boundary crosses into 8 × 8
/// sub-parts, each settled by a small table of answers where it can be: most points then need
/// no ring test at all. A cell's value (see CellValue) names its block of parts in the blocks'
/// arena; the block is written before the value is published. A block holds a word per part
/// (row × 8 + column from the south-west): its zone, no zone, or where a boundary crosses it,
/// the offset in the block of its header (see SubdividePart), which the polygons to test follow
/// in file order, closed by an entry with ListEnd set whose low bits hold the zone that follows
/// them plus one, or 0 for none.
///
/// Threading: laid out on one thread while the set is read; after that every const member may
/// be called from any thread at once. Builders of cells that share a stripe of locks wait for
/// each other, the rest build side by side; a cell's builder may lay out polygons' bands.
class CellIndex {
 public:
  static constexpr int CellCount = TimeZoneBoundaries::GridColumns * TimeZoneBoundaries::GridRows;

  /// Lays out the grid over the polygons, which must be closed (boxed) and outlive the index;
  /// fails as invalid data when the polygons need more than `maxGridEntries` entries over all
  /// cells or are too many to index.
  CellIndex(const BoundaryPolygons& polygons, std::int32_t scale, std::uint64_t maxGridEntries);
  CellIndex(const CellIndex&) = delete;
  CellIndex& operator=(const CellIndex&) = delete;

  /// What the cells' blocks may take at most, and room for them; without room every cell
  /// keeps the ring test over its polygons.
  std::size_t BlockWords() const;
  bool ReserveBlocks();

  /// Ascending indexes of the polygons whose box touches the cell.
  std::span<const std::uint32_t> Entries(int cell) const {
    return {cellEntries_.data() + cellStart_[cell], cellEntries_.data() + cellStart_[cell + 1]};
  }
  /// Whether the point lies in the cell and no probe from it can find a zone: open sea, settled
  /// by a table small enough to stay in the cache.
  bool OpenSea(double latitudeDeg, double longitudeDeg, int cell) const {
    return ((openSea_[cell / 64] >> (cell % 64)) & 1) != 0 &&
           InCell(latitudeDeg, longitudeDeg, cell);
  }
  /// The zone index at a point of the cell (latitude clamped, longitude normalised): the first
  /// polygon in file order that holds it, as the ring test over the cell's polygons finds it.
  std::optional<std::int32_t> ZoneIndexAt(double latitudeDeg, double longitudeDeg, int cell) const;
  /// Whether any point within `reachDeg` of the point (a square, not wrapped or clamped) may be
  /// in a zone: false only where every part that square meets holds no zone and lists no
  /// polygon whose box meets it.
  bool AnyZoneWithin(double latitudeDeg, double longitudeDeg, double reachDeg) const;
  std::size_t MemoryBytes() const;

 private:
  /// Whether the point lies in the cell it was given (a point clamped into the grid from
  /// outside does not).
  static bool InCell(double latitudeDeg, double longitudeDeg, int cell) {
    const double west = cell % TimeZoneBoundaries::GridColumns - 180;
    const double south = cell / TimeZoneBoundaries::GridColumns - 90;
    return longitudeDeg >= west && longitudeDeg <= west + 1 && latitudeDeg >= south &&
           latitudeDeg <= south + 1;
  }
  /// What the cell gives every point inside it, building the cell's parts on the first call.
  CellValue Value(int cell) const {
    const CellValue value = values_[cell].load(std::memory_order_acquire);
    return value == CellValue::Unbuilt() ? Build(cell) : value;
  }
  /// Builds the cell under its stripe's lock, unless a lookup before it did.
  CellValue Build(int cell) const;
  /// Builds the cell's parts and sub-parts from its polygons; returns the cell's value.
  CellValue LayOut(int cell) const;
  /// What a polygon is over the cell (crossed by its boundary, or wholly inside or outside it),
  /// with a bit per sub-part of 8 × 8 (row × 8 + column) of each part of the cell in `subs`
  /// that the boundary touches; a part is crossed when any of its sub-parts is. Takes its work
  /// from `budget`; where that runs out, every part and sub-part counts as crossed.
  std::uint32_t Classify(const BoundaryPolygons::Shape& shape, int cell, std::uint64_t* subs,
                         std::uint64_t& budget) const;
  /// Writes a crossed part's header (part = row × 8 + column of its cell) from its `count`
  /// polygons and the sub-parts their boundaries cross: the palette's length (up to 15), a code
  /// per sub-part of 8 × 8 (two bits for up to three entries, else four; 0 for the ring test
  /// over the polygons, else the palette entry that answers), then the palette (zone + 1, or 0
  /// for none). Takes its work from `budget`; when that runs out, the header is left as it was
  /// (all zero: every point takes the ring test).
  void SubdividePart(int cell, int part, const std::uint32_t* polygons,
                     const std::uint64_t* crossedSubs, std::size_t count,
                     std::optional<std::int32_t> closingZone, std::uint32_t* header,
                     std::uint64_t& budget) const;
  /// The answer of a part's list of polygons, closed by its ListEnd entry.
  std::optional<std::int32_t> ZoneIndexInList(double x, double y, const std::uint32_t* list) const;

  const BoundaryPolygons& polygons_;
  std::int32_t scale_;
  /// The grid in compressed rows: cell c holds the polygon indexes
  /// cellEntries_[cellStart_[c] … cellStart_[c + 1]).
  std::vector<std::uint32_t> cellStart_;
  std::vector<std::uint32_t> cellEntries_;
  /// A bit per cell whose value is NothingInReach.
  std::vector<std::uint64_t> openSea_;
  mutable std::array<std::atomic<CellValue>, CellCount> values_;
  mutable std::array<std::mutex, 16> builders_;
  /// Cells' blocks, kept together.
  mutable BoundaryArena blocks_;
  /// List entries and crossed parts with sub-parts handed out so far, against their caps.
  mutable std::atomic<std::uint64_t> listed_{0};
  mutable std::atomic<std::uint32_t> subdivided_{0};
};

}  // namespace aislewing::registry::detail
