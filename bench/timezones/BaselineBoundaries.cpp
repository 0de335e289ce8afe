/*
 * Answers which time zone a point lies in, from polygons read out of a gzip-compressed boundary
 * file. Construction checks the data, then BuildIndex sets up two levels: a grid of one-degree
 * cells listing the polygons whose bounding boxes reach them, and for each polygon its edges
 * sorted into bands of y. A lookup scales the degrees to file units, picks a cell, and lets each
 * entry's stored state skip, accept or ring-test the polygon. The levels depend on each other in
 * order: edge bands need the bounding boxes, and cell classification needs the edge bands. Points
 * that hit nothing are tried again at small offsets.
 */
#include "timezones/BaselineBoundaries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/Gzip.hpp"
#include "registry/DataErrors.hpp"
#include "registry/detail/Reader.hpp"

namespace aislewing::bench {

namespace detail = registry::detail;

namespace {

// Upper bound on what is reserved from a count in the file. A short file that claims millions of
// items then costs little memory before reading fails; vectors still grow past this when the items
// really arrive.
constexpr std::size_t ReserveCap = 4096;
constexpr int CellCount = BaselineBoundaries::GridColumns * BaselineBoundaries::GridRows;

int FloorToIndex(double value, int last) {
  return std::clamp(detail::SaturateToInt32(std::floor(value)), 0, last);
}

/// Counts items against the vertex cap of the limits.
class Budget {
 public:
  // One instance is shared by all counts of a file, so the cap applies to their sum, not to each
  // list.
  explicit Budget(std::uint64_t max) : max_(max) {}
  void Take(std::uint64_t count) {
    // Compared by subtraction because used_ + count could wrap. used_ never exceeds max_, so the
    // difference can't go below zero: with max_ 10 and used_ 8, a count of 2 passes and 3 throws.
    if (count > max_ - used_) {
      throw InvalidDataError(fmt::format(
          "The boundary file holds more than {} zones, polygons, rings and points.", max_));
    }
    used_ += count;
  }

 private:
  std::uint64_t max_;
  std::uint64_t used_ = 0;
};

/// What a polygon is over a whole grid cell, kept in the top two bits of a cell entry.
enum CellState : std::uint32_t { Crossed = 0, Inside = 1, Outside = 2 };
// The lower 30 bits hold the polygon's index. Polygon 5 with state Inside is stored as 5 | (1 <<
// 30) = 1073741829; with Crossed, which is 0, the entry equals the plain index.
constexpr int StateShift = 30;
constexpr std::uint32_t IndexMask = (1u << StateShift) - 1;

/// Whether the closed segment and the closed rectangle share a point; exact in integers.
bool SegmentTouchesRect(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2,
                        std::int64_t left, std::int64_t bottom, std::int64_t right,
                        std::int64_t top) {
  // Rejects segments whose bounding box misses the rectangle. The corner test below works on the
  // infinite line through the segment, so without this check a segment that ends short of the
  // rectangle could count as touching.
  if (std::max(x1, x2) < left || std::min(x1, x2) > right || std::max(y1, y2) < bottom ||
      std::min(y1, y2) > top) {
    return false;
  }
  int above = 0;
  int below = 0;
  for (const auto& [cx, cy] : {std::pair{left, bottom}, std::pair{left, top},
                               std::pair{right, bottom}, std::pair{right, top}}) {
    // The sign tells on which side of the line the corner lies. Coordinate differences can take
    // more than 32 bits, so their products can exceed 64 bits; hence the 128-bit type.
    const __int128 cross =
        static_cast<__int128>(x2 - x1) * (cy - y1) - static_cast<__int128>(y2 - y1) * (cx - x1);
    above += cross > 0;
    below += cross < 0;
  }
  // The line misses the rectangle only if all four corners lie strictly on one side. A corner
  // exactly on the line counts for neither side, so a mere touch is reported; a segment of zero
  // length gives four zeros and is decided by the box check alone.
  return above != 4 && below != 4;
}

}  // namespace

// The edges of one polygon grouped into horizontal bands of equal height, so a ring test reads one
// band instead of the whole outline. An edge is copied into each band it reaches. BandCount stays
// 0 if the polygon has no edge that rises or falls, and then no point is inside.
struct BaselineBoundaries::EdgeIndex {
  /// One edge as the ring test sees it: point i and the point j before it.
  struct Edge {
    std::int32_t Xi, Yi, Xj, Yj;
  };

  double OriginY = 0;
  double BandHeight = 1;
  int BandCount = 0;
  // Has BandCount + 1 offsets into Edges: band b owns the range from BandStart[b] up to, not
  // including, BandStart[b + 1].
  std::vector<std::uint32_t> BandStart;
  std::vector<Edge> Edges;

  // Building and querying must share this exact arithmetic. Rounding then can't put a point in a
  // band that an edge spanning its y was not copied into. A y outside the polygon falls into the
  // first or last band, where no edge spans it.
  int BandOf(double y) const {
    return std::clamp(detail::SaturateToInt32(std::floor((y - OriginY) / BandHeight)), 0,
                      BandCount - 1);
  }

  /// Same test and arithmetic as Polygon::Contains, over the edges of the point's band only: an
  /// edge that can toggle spans y, so it sits in y's band (band numbers grow with y).
  /// Edges the ring test looks at for a point at y.
  std::size_t Cost(double y) const {
    if (BandCount == 0) return 0;
    const int band = BandOf(y);
    return BandStart[band + 1] - BandStart[band];
  }

  bool Contains(double x, double y) const {
    if (BandCount == 0) return false;
    const int band = BandOf(y);
    bool inside = false;
    for (std::uint32_t k = BandStart[band]; k < BandStart[band + 1]; ++k) {
      const Edge& e = Edges[k];
      const double xi = e.Xi, yi = e.Yi, xj = e.Xj, yj = e.Yj;
      // Counts crossings to the right of the point; an odd number means inside, so a ring within
      // another cuts a hole. An end exactly at y counts as not above, which keeps a vertex shared
      // by two edges from being counted inconsistently. The first condition also rules out yi ==
      // yj before the division.
      if ((yi > y) != (yj > y) && x < xi + (xj - xi) * (y - yi) / (yj - yi)) inside = !inside;
    }
    return inside;
  }

  // Fills the bands by a counting sort: choose the band count, count the entries of each band,
  // turn the counts into offsets, then place the edges. The polygon's MinY and MaxY must already
  // be set.
  static EdgeIndex Build(const Polygon& polygon) {
    std::vector<Edge> edges;
    for (const auto& ring : polygon.Rings) {
      const std::size_t n = ring.size() / 2;
      if (n == 0) continue;
      // Starting with the last point as the predecessor closes the ring, so the file need not
      // repeat the first point.
      std::size_t j = n - 1;
      for (std::size_t i = 0; i < n; ++i) {
        // Level edges never toggle the ring test.
        if (ring[2 * i + 1] != ring[2 * j + 1]) {
          edges.push_back({ring[2 * i], ring[2 * i + 1], ring[2 * j], ring[2 * j + 1]});
        }
        j = i;
      }
    }
    EdgeIndex index;
    if (edges.empty()) return index;
    index.OriginY = polygon.MinY;
    // The added 1 keeps the height above zero and MaxY within the last band. The cast comes first
    // because the difference of two 32-bit values may not fit in 32 bits.
    const double height = static_cast<double>(polygon.MaxY) - polygon.MinY + 1;
    // About four edges per band; halve the bands while long edges would be copied into too many
    // of them, so the index stays within a small multiple of the polygon's size.
    int bands = static_cast<int>(std::clamp<std::size_t>(edges.size() / 4, 1, 1 << 16));
    std::vector<std::uint32_t> counts;
    while (true) {
      index.BandCount = bands;
      index.BandHeight = height / bands;
      counts.assign(bands + 1, 0);
      std::uint64_t entries = 0;
      for (const Edge& e : edges) {
        const int b0 = index.BandOf(std::min(e.Yi, e.Yj));
        const int b1 = index.BandOf(std::max(e.Yi, e.Yj));
        entries += static_cast<std::uint64_t>(b1 - b0 + 1);
      }
      // With 100 edges the start is 25 bands and the limit 264 entries. If each edge spans the
      // full height, 25, 12, 6 and 3 bands give 2500, 1200, 600 and 300 entries, so the loop ends
      // at one band with 100. One band is accepted whatever its size, which guarantees an end.
      if (bands == 1 || entries <= 2 * edges.size() + 64) break;
      bands /= 2;
    }
    for (const Edge& e : edges) {
      const int b1 = index.BandOf(std::max(e.Yi, e.Yj));
      // Counts go one slot up, so that the running sum below turns slot b into the start of band
      // b.
      for (int b = index.BandOf(std::min(e.Yi, e.Yj)); b <= b1; ++b) ++counts[b + 1];
    }
    for (int b = 0; b < bands; ++b) counts[b + 1] += counts[b];
    // Copied before the edges are placed, because the placing loop uses counts as write positions
    // and moves them on.
    index.BandStart = counts;
    index.Edges.resize(counts[bands]);
    for (const Edge& e : edges) {
      const int b1 = index.BandOf(std::max(e.Yi, e.Yj));
      for (int b = index.BandOf(std::min(e.Yi, e.Yj)); b <= b1; ++b) index.Edges[counts[b]++] = e;
    }
    return index;
  }
};

BaselineBoundaries::BaselineBoundaries(std::string release, std::int32_t scale,
                                       std::vector<std::string> zones,
                                       std::vector<Polygon> polygons, const BoundaryLimits& limits)
    : release_(std::move(release)),
      scale_(scale),
      zones_(std::move(zones)),
      polygons_(std::move(polygons)) {
  // Lookups and the grid divide or multiply by the scale, so zero or less must not get through,
  // also when the object isn't made by Read.
  if (scale_ < 1) throw InvalidDataError("Bad coordinate scale.");
  for (std::size_t i = 0; i < polygons_.size(); ++i) {
    const std::int32_t zone = polygons_[i].Zone;
    // ZoneAt later indexes zones_ with this number without another check.
    if (zone < 0 || static_cast<std::size_t>(zone) >= zones_.size()) {
      throw InvalidDataError(
          fmt::format("Polygon {} names zone {} of {}.", i, zone, zones_.size()));
    }
  }
  BuildIndex(limits);
}

// The moves and the destructor are defined here because EdgeIndex is a complete type only from
// this point on.
BaselineBoundaries::BaselineBoundaries(BaselineBoundaries&&) noexcept = default;
BaselineBoundaries& BaselineBoundaries::operator=(BaselineBoundaries&&) noexcept = default;
BaselineBoundaries::~BaselineBoundaries() = default;

// Works in passes: bounding boxes and cell ranges, edge bands, entry counts per cell, then the
// entries themselves. The entry limit is enforced in the first pass, before the grid's memory is
// taken.
void BaselineBoundaries::BuildIndex(const BoundaryLimits& limits) {
  struct Span {
    // First and last column and row, both inclusive.
    int C0, C1, R0, R1;
  };
  std::vector<Span> spans;
  spans.reserve(polygons_.size());
  const double scale = scale_;
  std::uint64_t entries = 0;
  for (Polygon& polygon : polygons_) {
    polygon.MinX = polygon.MinY = std::numeric_limits<std::int32_t>::max();
    polygon.MaxX = polygon.MaxY = std::numeric_limits<std::int32_t>::min();
    for (const auto& ring : polygon.Rings) {
      for (std::size_t k = 0; k + 1 < ring.size(); k += 2) {
        polygon.MinX = std::min(polygon.MinX, ring[k]);
        polygon.MaxX = std::max(polygon.MaxX, ring[k]);
        polygon.MinY = std::min(polygon.MinY, ring[k + 1]);
        polygon.MaxY = std::max(polygon.MaxY, ring[k + 1]);
      }
    }
    // A polygon without points gets c0 = 359 > c1 = 0 and lands in no cell.
    const Span span{FloorToIndex(polygon.MinX / scale + 180, GridColumns - 1),
                    FloorToIndex(polygon.MaxX / scale + 180, GridColumns - 1),
                    FloorToIndex(polygon.MinY / scale + 90, GridRows - 1),
                    FloorToIndex(polygon.MaxY / scale + 90, GridRows - 1)};
    if (span.C0 <= span.C1 && span.R0 <= span.R1) {
      // A box reaching over 3 columns and 2 rows adds 6 entries, whether or not the polygon really
      // covers those cells.
      entries += static_cast<std::uint64_t>(span.C1 - span.C0 + 1) * (span.R1 - span.R0 + 1);
      if (entries > limits.MaxGridEntries) {
        throw InvalidDataError(fmt::format("The boundary polygons need more than {} grid entries.",
                                           limits.MaxGridEntries));
      }
    }
    // Empty spans are kept too, so that spans[i] belongs to polygons_[i].
    spans.push_back(span);
  }

  // A larger index would run into the state bits of a cell entry.
  if (polygons_.size() > IndexMask) {
    throw InvalidDataError("The boundary file holds too many polygons.");
  }
  edgeIndexes_.clear();
  edgeIndexes_.reserve(polygons_.size());
  for (const Polygon& polygon : polygons_) edgeIndexes_.push_back(EdgeIndex::Build(polygon));

  cellStart_.assign(CellCount + 1, 0);
  for (const Span& s : spans) {
    for (int r = s.R0; r <= s.R1; ++r) {
      for (int c = s.C0; c <= s.C1; ++c) ++cellStart_[r * GridColumns + c + 1];
    }
  }
  // Turns counts into start offsets: cells with 2, 0 and 1 entries get the starts 0, 2, 2 and the
  // end 3.
  for (int cell = 0; cell < CellCount; ++cell) cellStart_[cell + 1] += cellStart_[cell];
  cellEntries_.resize(cellStart_[CellCount]);
  // The next free slot of each cell; cellStart_ itself must stay unchanged for lookups.
  std::vector<std::uint32_t> next(cellStart_.begin(), cellStart_.end() - 1);
  // Polygons are visited in file order, so every cell lists its polygons in ascending order.
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    if (s.C0 > s.C1 || s.R0 > s.R1) continue;
    const std::vector<std::uint32_t> states = ClassifyCells(i, s.C0, s.C1, s.R0, s.R1);
    std::size_t k = 0;
    for (int r = s.R0; r <= s.R1; ++r) {
      for (int c = s.C0; c <= s.C1; ++c) {
        // ClassifyCells returns its states row by row, columns ascending. These loops must run in
        // the same order, since k just counts along.
        cellEntries_[next[r * GridColumns + c]++] =
            static_cast<std::uint32_t>(i) | (states[k++] << StateShift);
      }
    }
  }
}

// Decides for each cell of the polygon's box whether lookups there still need the ring test. First
// the cells the outline touches become Crossed, then the centre of each remaining cell settles
// Inside or Outside. Giving up with Crossed everywhere is correct at any time, as it merely leaves
// the decision to the ring test.
std::vector<std::uint32_t> BaselineBoundaries::ClassifyCells(std::size_t polygon, int c0, int c1,
                                                             int r0, int r1) const {
  const int columns = c1 - c0 + 1;
  const std::size_t cells = static_cast<std::size_t>(columns) * (r1 - r0 + 1);
  std::vector<std::uint32_t> states(cells, Outside);
  const std::int64_t scale = scale_;
  // A cell in scaled units, widened by one unit so that rounding of a point's scaled
  // coordinates can't take it out of the rectangle that was checked.
  const auto left = [&](int c) { return (c - 180) * scale - 1; };
  const auto bottom = [&](int r) { return (r - 90) * scale - 1; };
  const auto cellOfScaled = [this](double v, int offset, int last) {
    return FloorToIndex(v / scale_ + offset, last);
  };

  // Cells touched by the boundary need the ring test. Long edges over many cells cost work in
  // proportion; past a budget every cell of the polygon simply keeps the ring test.
  const Polygon& p = polygons_[polygon];
  std::uint64_t points = 0;
  for (const auto& ring : p.Rings) points += ring.size() / 2;
  // Grows with the polygon and its box: 6 cells and 100 points give 16 * 106 + 4096 = 5792 steps,
  // shared by both passes below.
  std::uint64_t budget = 16 * (cells + points) + 4096;
  for (const auto& ring : p.Rings) {
    const std::size_t n = ring.size() / 2;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
      const std::int64_t x1 = ring[2 * j], y1 = ring[2 * j + 1];
      const std::int64_t x2 = ring[2 * i], y2 = ring[2 * i + 1];
      // Widened by one unit like the cell rectangles; otherwise an edge running just beside a cell
      // border would never be checked against the neighbouring cell.
      const int e0 = std::max(c0, cellOfScaled(std::min(x1, x2) - 1.0, 180, GridColumns - 1));
      const int e1 = std::min(c1, cellOfScaled(std::max(x1, x2) + 1.0, 180, GridColumns - 1));
      const int f0 = std::max(r0, cellOfScaled(std::min(y1, y2) - 1.0, 90, GridRows - 1));
      const int f1 = std::min(r1, cellOfScaled(std::max(y1, y2) + 1.0, 90, GridRows - 1));
      for (int r = f0; r <= f1; ++r) {
        for (int c = e0; c <= e1; ++c) {
          if (budget-- == 0) return std::vector<std::uint32_t>(cells, Crossed);
          std::uint32_t& state = states[static_cast<std::size_t>(r - r0) * columns + (c - c0)];
          // With scale 10, column 180 covers 0 to 10 and is checked as -1 to 11: left(181) is 9,
          // and adding 2 gives the widened right side.
          if (state != Crossed && SegmentTouchesRect(x1, y1, x2, y2, left(c), bottom(r),
                                                     left(c + 1) + 2, bottom(r + 1) + 2)) {
            state = Crossed;
          }
        }
      }
    }
  }
  // No boundary touches the rest: one point decides for the whole cell.
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) {
      std::uint32_t& state = states[static_cast<std::size_t>(r - r0) * columns + (c - c0)];
      if (state == Crossed) continue;
      // The centre of the cell: column 180 at scale 10 gives 5.
      const double x = (c - 179.5) * scale_;
      const double y = (r - 89.5) * scale_;
      const bool inBox = x >= p.MinX && x <= p.MaxX && y >= p.MinY && y <= p.MaxY;
      if (inBox) {
        const std::size_t cost = edgeIndexes_[polygon].Cost(y) + 1;
        // Checked before subtracting, as the unsigned budget would wrap.
        if (cost > budget) return std::vector<std::uint32_t>(cells, Crossed);
        budget -= cost;
      }
      state = inBox && edgeIndexes_[polygon].Contains(x, y) ? Inside : Outside;
    }
  }
  return states;
}

// Expects the magic, a version byte, the release, the scale, the zone names and then the polygons,
// each with its zone number and rings. Each count is charged to the budget before its items are
// read, and malformed content raises InvalidDataError.
BaselineBoundaries BaselineBoundaries::Read(std::istream& stream, const BoundaryLimits& limits) {
  // The reader pulls its bytes through this object by reference, so it must be declared first and
  // outlive the reader. The byte limit is handed to the reader, which sits behind the unpacking.
  GzipReader gzip(stream);
  detail::Reader reader([&gzip](char* data, std::size_t size) { return gzip.Read(data, size); },
                        limits.MaxBytes);

  std::array<char, 4> magic{};
  for (char& c : magic) c = static_cast<char>(reader.ReadByte());
  if (std::string_view(magic.data(), magic.size()) != "AWTZ") {
    throw InvalidDataError("Not a time-zone boundary file (bad magic).");
  }
  const int version = reader.ReadByte();
  if (version != FormatVersion) {
    throw InvalidDataError(fmt::format(
        "Boundary format version {} isn't supported (this reads {}).", version, FormatVersion));
  }
  std::string release = reader.ReadString();
  const std::int32_t scale = reader.ReadCount();
  if (scale < 1) throw InvalidDataError("Bad coordinate scale.");

  Budget budget(limits.MaxVertices);
  const std::int32_t zoneCount = reader.ReadCount();
  budget.Take(static_cast<std::uint64_t>(zoneCount));
  std::vector<std::string> zones;
  zones.reserve(std::min<std::size_t>(zoneCount, ReserveCap));
  for (std::int32_t i = 0; i < zoneCount; ++i) zones.push_back(reader.ReadString());

  const std::int32_t polygonCount = reader.ReadCount();
  budget.Take(static_cast<std::uint64_t>(polygonCount));
  std::vector<Polygon> polygons;
  polygons.reserve(std::min<std::size_t>(polygonCount, ReserveCap));
  for (std::int32_t i = 0; i < polygonCount; ++i) {
    Polygon polygon;
    polygon.Zone = reader.ReadCount();
    if (polygon.Zone >= zoneCount) {
      throw InvalidDataError(
          fmt::format("Polygon {} names zone {} of {}.", i, polygon.Zone, zoneCount));
    }
    const std::int32_t ringCount = reader.ReadCount();
    budget.Take(static_cast<std::uint64_t>(ringCount));
    polygon.Rings.reserve(std::min<std::size_t>(ringCount, ReserveCap));
    for (std::int32_t r = 0; r < ringCount; ++r) {
      const std::int32_t pointCount = reader.ReadCount();
      budget.Take(static_cast<std::uint64_t>(pointCount));
      std::vector<std::int32_t>& ring = polygon.Rings.emplace_back();
      ring.reserve(2 * std::min<std::size_t>(pointCount, ReserveCap));
      // Running coordinates wrap in 32 bits, as the writer's deltas do.
      std::uint32_t x = 0;
      // Both start at zero for each ring, so a ring's first pair is its absolute position and the
      // later ones are steps from the point before.
      std::uint32_t y = 0;
      for (std::int32_t k = 0; k < pointCount; ++k) {
        // Zigzag maps small steps of either sign to small numbers: stored 10 and then 3 decode to
        // 5 and -2, taking x to 5 and then 3. The x step must be read before the y step.
        x += static_cast<std::uint32_t>(detail::ZigzagDecode(reader.ReadVarint()));
        y += static_cast<std::uint32_t>(detail::ZigzagDecode(reader.ReadVarint()));
        ring.push_back(static_cast<std::int32_t>(x));
        ring.push_back(static_cast<std::int32_t>(y));
      }
    }
    polygons.push_back(std::move(polygon));
  }
  return BaselineBoundaries(std::move(release), scale, std::move(zones), std::move(polygons),
                            limits);
}

// Lists the polygons whose boxes reach the cell, in file order, with the state bits removed; those
// classified Outside are included. A cell number out of range gives an empty list.
std::vector<std::int32_t> BaselineBoundaries::Cell(int cell) const {
  std::vector<std::int32_t> polygons;
  if (cell < 0 || cell >= CellCount) return polygons;
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
    polygons.push_back(static_cast<std::int32_t>(cellEntries_[k] & IndexMask));
  }
  return polygons;
}

// Maps to -180 up to, not including, 180. The inner fmod keeps the sign of its input, so 360 is
// added and the remainder taken again: -190 goes to -10, then 350, then 170; 190 gives -170, and
// 180 gives -180.
double BaselineBoundaries::NormalizeLongitude(double longitudeDeg) {
  return std::fmod(std::fmod(longitudeDeg + 180, 360) + 360, 360) - 180;
}

// Numbers cells row by row from the south-west corner. Latitude 52.5 and longitude 13.4 give row
// 142, column 193 and cell 142 * 360 + 193 = 51313. Longitude 180 falls into the last column.
int BaselineBoundaries::CellOf(double latitudeDeg, double longitudeDeg) {
  const int column = FloorToIndex(longitudeDeg + 180, GridColumns - 1);
  const int row = FloorToIndex(latitudeDeg + 90, GridRows - 1);
  return row * GridColumns + column;
}

// The first polygon in file order that contains the point wins, so overlaps resolve to the lower
// index. Longitude isn't wrapped here.
std::optional<std::int32_t> BaselineBoundaries::ZoneIndexAt(double latitudeDeg,
                                                            double longitudeDeg) const {
  const double x = longitudeDeg * scale_;
  const double y = latitudeDeg * scale_;
  const int cell = CellOf(latitudeDeg, longitudeDeg);
  // What a cell entry says for the whole cell holds only for points inside the cell; a point
  // clamped into it from outside takes the ring test.
  const double west = cell % GridColumns - 180;
  const double south = cell / GridColumns - 90;
  // The far borders are included, which the widened rectangles of ClassifyCells allow; latitude 90
  // and longitude 180 thus still use the cell states.
  const bool inCell = longitudeDeg >= west && longitudeDeg <= west + 1 && latitudeDeg >= south &&
                      latitudeDeg <= south + 1;
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
    const std::uint32_t entry = cellEntries_[k];
    const std::uint32_t i = entry & IndexMask;
    const auto state = static_cast<CellState>(entry >> StateShift);
    if (inCell && state == Outside) continue;
    if (inCell && state == Inside) return polygons_[i].Zone;
    const Polygon& polygon = polygons_[i];
    if (x < polygon.MinX || x > polygon.MaxX || y < polygon.MinY || y > polygon.MaxY) continue;
    if (edgeIndexes_[i].Contains(x, y)) return polygon.Zone;
  }
  return std::nullopt;
}

// Tries the exact point first, then up to 16 neighbours. NaN is turned away before any cell is
// computed from it.
std::optional<std::int32_t> BaselineBoundaries::ProbedZoneIndexAt(double latitudeDeg,
                                                                  double longitudeDeg) const {
  if (std::isnan(latitudeDeg) || std::isnan(longitudeDeg)) return std::nullopt;
  const double lat = std::clamp(latitudeDeg, -90.0, 90.0);
  const double lon = NormalizeLongitude(longitudeDeg);
  if (auto zone = ZoneIndexAt(lat, lon)) return zone;
  // A point in a sliver gap or just off a coastline: look around it, north, south, east, west,
  // then the diagonals, first close by and then twice as far.
  static constexpr std::array<std::array<int, 2>, 8> Steps{
      {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
  // In degrees. The first hit ends the search, so the order of distances and directions decides
  // which zone a point between two zones gets.
  for (const double d : {0.003, 0.006}) {
    for (const auto& [latSteps, lonSteps] : Steps) {
      // A step past a pole stays at the pole, while a step past the date line comes out on the
      // other side: 179.999 + 0.003 becomes -179.998.
      const double probeLat = std::clamp(lat + latSteps * d, -90.0, 90.0);
      const double probeLon = NormalizeLongitude(lon + lonSteps * d);
      if (auto zone = ZoneIndexAt(probeLat, probeLon)) return zone;
    }
  }
  return std::nullopt;
}

std::optional<std::string> BaselineBoundaries::ZoneAt(double latitudeDeg,
                                                      double longitudeDeg) const {
  if (auto zone = ProbedZoneIndexAt(latitudeDeg, longitudeDeg)) return zones_[*zone];
  return std::nullopt;
}

}  // namespace aislewing::bench
