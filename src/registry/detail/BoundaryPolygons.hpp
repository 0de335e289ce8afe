#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "registry/Polygon.hpp"
#include "registry/detail/BoundaryArena.hpp"
#include "registry/detail/Reader.hpp"

namespace aislewing::registry::detail {

/// The polygons of a boundary set in a compact store: per polygon its zone, box and rings, the
/// points as 16-bit offsets from an anchor shared by a block of them, and latitude bands that
/// let the ring test look only at the edges near a point's latitude.
///
/// Threading: filled on one thread while the set is read (Reserve … Pack); after that every
/// const member may be called from any thread at once. A polygon's bands are laid out by the
/// first ring test that needs them, under locks striped by polygon, and published with
/// release/acquire.
class BoundaryPolygons {
 public:
  /// One stored point: 1/Scale degree units.
  struct Point {
    std::int32_t X, Y;
  };
  /// A polygon of the store. Its rings are the ring table's [FirstRing … FirstRing + RingCount).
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
  /// shifted left by RunLengthBits, with its length - 1 in the low bits; edge p joins the store's
  /// points p and p + 1. No bands (Count 0) for a polygon of level edges only, which holds
  /// nothing.
  struct BandView {
    const std::uint32_t* Starts = nullptr;
    const std::uint32_t* Runs = nullptr;
    int Count = 0;
    double OriginY = 0;
    double Height = 1;
    /// The band of a point at y, clamped to the bands there are.
    int Of(double y) const {
      return std::clamp(SaturateToInt32(std::floor((y - OriginY) / Height)), 0, Count - 1);
    }
  };
  /// Run lengths of 1…16 edges fit the low bits of a run entry.
  static constexpr int RunLengthBits = 4;
  static constexpr std::uint32_t RunLengthMask = (1u << RunLengthBits) - 1;

  BoundaryPolygons() = default;
  BoundaryPolygons(const BoundaryPolygons&) = delete;
  BoundaryPolygons& operator=(const BoundaryPolygons&) = delete;

  /// Store positions must leave room for the run length beside them in a band's runs.
  static constexpr std::size_t MaxStorePositions = std::size_t{1} << (32 - RunLengthBits);
  /// Fails as invalid data when a ring of `count` points doesn't fit the store after the
  /// `stored` positions taken. Runs for every point read, so it stays inline.
  static void CheckRoom(std::size_t stored, std::size_t count) {
    if (count + 1 > MaxStorePositions - stored) TooManyPoints();
  }

  /// Room for what a boundary file holds (see AddRing for what a ring's points take), so that
  /// every table is allocated once at its size.
  void Reserve(std::size_t storePositions, std::size_t rings, std::size_t polygons);
  /// Starts a polygon; its rings follow.
  void AddPolygon(std::int32_t zone) {
    Shape& shape = shapes_.emplace_back();
    shape.Zone = zone;
    shape.FirstRing = static_cast<std::uint32_t>(rings_.size());
  }
  /// Starts a ring of the last polygon with `count` points, which follow with AddPoint before
  /// EndRing. A ring takes count + 1 store positions: a copy of its last point, which closes the
  /// ring, then the points themselves (none for an empty ring).
  void AddRing(std::size_t count) {
    rings_.push_back(static_cast<std::uint32_t>(points_.size()));
    ++shapes_.back().RingCount;
    vertexCount_ += count;
    if (count != 0) points_.emplace_back();
  }
  void AddPoint(std::int32_t x, std::int32_t y) { points_.push_back({x, y}); }
  void EndRing() {
    if (points_.size() > rings_.back()) points_[rings_.back()] = points_.back();
  }
  /// Closes the ring table and boxes every polygon once every polygon is in.
  void Close();
  /// Moves the points into the packed store; nothing is added after.
  void Pack();
  /// What the bands of every polygon may take at most (once closed), and room for them; without
  /// room, the ring test looks at every edge of a polygon.
  std::size_t BandWords() const;
  bool ReserveBands();
  void ReleaseBands();

  std::size_t Count() const { return shapes_.size(); }
  const Shape& operator[](std::size_t index) const { return shapes_[index]; }
  /// Points over all rings of all polygons.
  std::size_t VertexCount() const { return vertexCount_; }
  /// The polygon at `index` rebuilt from the store, with its box.
  Polygon PolygonAt(std::size_t index) const;
  /// A point of the packed store.
  Point PointAt(std::uint32_t position) const {
    const PointBlock& block = pointBlocks_[position >> PointBlockBits];
    if (block.Wide != NarrowBlock) return widePoints_[block.Wide + (position & PointBlockMask)];
    const PointOffset offset = pointOffsets_[position];
    return {block.X + offset.X, block.Y + offset.Y};
  }
  /// The shape's latitude bands, laid out on first use; only where room for them was reserved.
  BandView BandsOf(const Shape& shape) const;
  /// Edges the ring test looks at for a point at y.
  std::size_t BandCost(const Shape& shape, double y) const;
  /// Polygon::Contains (even-odd over all rings, in double precision), over the edges of the
  /// point's latitude band only where there are bands.
  bool Contains(const Shape& shape, double x, double y) const;
  std::size_t MemoryBytes() const;

 private:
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
  /// Store positions per block of the packed store, and what marks a block of 16-bit offsets.
  static constexpr int PointBlockBits = 5;
  static constexpr std::uint32_t PointBlockMask = (1u << PointBlockBits) - 1;
  static constexpr std::uint32_t NarrowBlock = std::numeric_limits<std::uint32_t>::max();

  [[noreturn]] static void TooManyPoints();
  /// Lays out the shape's bands: a table of the band count, where each band's runs start (with
  /// one closing entry), then the runs.
  const std::uint32_t* BuildBands(const Shape& shape) const;
  /// Polygon::Contains over every edge, where there is no room for bands.
  bool ContainsByEveryEdge(const Shape& shape, double x, double y) const;

  std::vector<Shape> shapes_;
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
  /// Every polygon's bands, kept together. Builders of bands that share a stripe wait for each
  /// other; the rest build side by side.
  mutable BoundaryArena bands_;
  mutable std::array<std::mutex, 16> bandBuilders_;
};

}  // namespace aislewing::registry::detail
