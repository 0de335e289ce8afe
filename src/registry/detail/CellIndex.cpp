#include "registry/detail/CellIndex.hpp"

#include <fmt/format.h>

#include <bit>
#include <utility>

#include "registry/DataErrors.hpp"
#include "registry/detail/BoundaryScratch.hpp"
#include "registry/detail/Civil.hpp"

namespace aislewing::registry::detail {

namespace {

constexpr int GridColumns = TimeZoneBoundaries::GridColumns;
constexpr int GridRows = TimeZoneBoundaries::GridRows;
constexpr int CellCount = CellIndex::CellCount;

/// What a polygon is over a whole grid cell.
enum CellState : std::uint32_t { CrossesCell = 0, InsideCell = 1, OutsideCell = 2 };
/// Polygon indexes stay below this, so that they never meet a list's ListEnd bit.
constexpr std::size_t MaxPolygons = std::size_t{1} << 30;

/// Whether the closed segment and the closed rectangle share a point; exact in integers.
bool SegmentTouchesRect(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2,
                        std::int64_t left, std::int64_t bottom, std::int64_t right,
                        std::int64_t top) {
  if (std::max(x1, x2) < left || std::min(x1, x2) > right || std::max(y1, y2) < bottom ||
      std::min(y1, y2) > top) {
    return false;
  }
  int above = 0;
  int below = 0;
  for (const auto& [cx, cy] : {std::pair{left, bottom}, std::pair{left, top},
                               std::pair{right, bottom}, std::pair{right, top}}) {
    const __int128 cross =
        static_cast<__int128>(x2 - x1) * (cy - y1) - static_cast<__int128>(y2 - y1) * (cx - x1);
    above += cross > 0;
    below += cross < 0;
  }
  return above != 4 && below != 4;
}

/// Cells are cut into 8 × 8 parts; a part is far larger than the 0.006° the probes reach.
constexpr int PartSteps = 8;
constexpr int PartsPerCell = PartSteps * PartSteps;
constexpr int PartColumns = GridColumns * PartSteps;
constexpr int PartRows = GridRows * PartSteps;
/// Marks the entry that closes a part's list of polygons.
constexpr std::uint32_t ListEnd = 1u << 31;
/// Polygons listed by the parts of one cell, and by all parts, before cells keep the ring test
/// over all their entries instead (a few hundred thousand serve a world map's islands).
constexpr std::uint32_t MaxListedPerCell = 4096;
constexpr std::size_t MaxListed = std::size_t{4} << 20;
/// Edges the ring tests that settle sub-parts may look at: so much per entry of a cell's lists,
/// and a base.
constexpr std::uint64_t SubdivideWorkPerEntry = 64;
constexpr std::uint64_t SubdivideBaseWork = std::uint64_t{1} << 16;

/// Crossed parts are cut again into 8 × 8 sub-parts: most points of a part that a border crosses
/// lie in a sub-part it doesn't, which one zone settles without a ring test.
constexpr int SubSteps = 8;
constexpr int SubsPerPart = SubSteps * SubSteps;
constexpr int FineSteps = PartSteps * SubSteps;
/// The sub-parts of a part's west and east columns, as bits of a part's mask (row × 8 + column).
constexpr std::uint64_t WestColumn = 0x0101010101010101ull;
constexpr std::uint64_t EastColumn = WestColumn << (SubSteps - 1);
/// Crossed parts that get sub-parts, so that their headers' scratch stays bounded whatever the
/// file holds (a world map needs about half a million).
constexpr std::uint32_t MaxSubdividedParts = std::uint32_t{1} << 20;
/// A crossed part's header: its palette's length, a code per sub-part (0 sends the point to the
/// part's list of polygons, 1… name a palette entry), then the palette. Codes take two bits when
/// the palette holds up to three answers, as most do, and four bits otherwise.
constexpr int MaxPaletteEntries = 15;
constexpr int MaxSubHeaderWords = 1 + SubsPerPart * 4 / 32 + MaxPaletteEntries;

/// Bits per code for a palette of `size` entries.
constexpr int SubCodeBits(std::uint32_t size) {
  return size <= 3 ? 2 : 4;
}
constexpr int SubCodeWords(std::uint32_t size) {
  return SubsPerPart * SubCodeBits(size) / 32;
}
/// Words of a header whose palette holds `size` entries.
constexpr std::size_t SubHeaderWords(std::uint32_t size) {
  return 1 + static_cast<std::size_t>(SubCodeWords(size)) + size;
}
/// Words of every block but their list entries, at most: a word, a closing entry and a header
/// of the shortest kind per part, and a header of the longest kind per part with sub-parts.
constexpr std::size_t MaxBlocksWords =
    static_cast<std::size_t>(CellCount) * PartsPerCell * (2 + SubHeaderWords(0)) +
    std::size_t{MaxSubdividedParts} * MaxSubHeaderWords;

/// Where a point lies in its cell, in sub-part steps from the south-west (0…63 each way); the
/// part is this divided by SubSteps. Scaling by a power of two is exact, so the part is the one
/// a division of the cell into 8 × 8 gives.
std::pair<int, int> FineOf(double latitudeDeg, double longitudeDeg, int cell) {
  const double up = latitudeDeg + 90 - cell / GridColumns;
  const double east = longitudeDeg + 180 - cell % GridColumns;
  return {std::clamp(static_cast<int>(up * FineSteps), 0, FineSteps - 1),
          std::clamp(static_cast<int>(east * FineSteps), 0, FineSteps - 1)};
}

/// The scaled-unit span of part line `g` (0 at -180° or -90°, `offset` parts from there to 0°,
/// `steps` parts a degree), widened by one unit so that rounding of a point's scaled coordinates
/// can't take it outside.
std::pair<std::int64_t, std::int64_t> PartSpan(int g, int offset, std::int64_t scale,
                                               int steps = PartSteps) {
  const std::int64_t low = FloorDiv(static_cast<std::int64_t>(g - offset) * scale, steps);
  const std::int64_t high = -FloorDiv(-static_cast<std::int64_t>(g + 1 - offset) * scale, steps);
  return {low - 1, high + 1};
}

/// A zone as a palette entry or in a list's closing entry: its index plus one, or 0 for none.
std::uint32_t ZoneEntry(std::optional<std::int32_t> zone) {
  return zone ? static_cast<std::uint32_t>(*zone) + 1 : 0;
}
std::optional<std::int32_t> EntryZone(std::uint32_t entry) {
  if (entry == 0) return std::nullopt;
  return static_cast<std::int32_t>(entry - 1);
}

/// What a part of a cell gives the points inside it, in one word of the cell's block: a zone, no
/// zone, or, where a boundary crosses the part, where the part's header sits in the block.
class PartValue {
 public:
  static PartValue OfZone(std::int32_t zone) { return PartValue(zone); }
  static PartValue NoZone() { return PartValue(-1); }
  static PartValue Crossed(std::size_t headerOffset) {
    return PartValue(-2 - static_cast<std::int32_t>(headerOffset));
  }
  static PartValue FromWord(std::uint32_t word) {
    return PartValue(static_cast<std::int32_t>(word));
  }

  std::uint32_t Word() const { return static_cast<std::uint32_t>(value_); }
  bool IsZone() const { return value_ >= 0; }
  std::int32_t Zone() const { return value_; }
  bool IsNoZone() const { return value_ == -1; }
  /// Where a crossed part's header sits in its cell's block.
  std::size_t HeaderOffset() const { return static_cast<std::size_t>(-2 - value_); }

 private:
  explicit PartValue(std::int32_t value) : value_(value) {}
  std::int32_t value_;
};

/// A crossed part's header in its cell's block (see SubdividePart), followed by the part's list
/// of polygons.
struct CrossedPart {
  const std::uint32_t* Header;

  std::uint32_t PaletteSize() const { return Header[0]; }
  /// The code of a sub-part (row × 8 + column): 0 for the ring test over the list, else the
  /// palette entry that answers.
  std::uint32_t Code(int sub) const {
    const int bits = SubCodeBits(PaletteSize());
    const int perWord = 32 / bits;
    return (Header[1 + sub / perWord] >> (sub % perWord * bits)) & ((1u << bits) - 1);
  }
  const std::uint32_t* Palette() const { return Header + 1 + SubCodeWords(PaletteSize()); }
  /// The part's polygons in file order, closed by an entry with ListEnd set.
  const std::uint32_t* List() const { return Palette() + PaletteSize(); }
};

}  // namespace

CellIndex::CellIndex(const BoundaryPolygons& polygons, std::int32_t scale,
                     std::uint64_t maxGridEntries)
    : polygons_(polygons), scale_(scale) {
  struct Span {
    int C0, C1, R0, R1;
  };
  ScratchVector<Span> spans;
  spans.reserve(polygons_.Count());
  const double scaleDeg = scale_;
  std::uint64_t entries = 0;
  for (std::size_t i = 0; i < polygons_.Count(); ++i) {
    const BoundaryPolygons::Shape& shape = polygons_[i];
    // A polygon without points gets c0 = 359 > c1 = 0 and lands in no cell.
    const Span span{FloorToIndex(shape.MinX / scaleDeg + 180, GridColumns - 1),
                    FloorToIndex(shape.MaxX / scaleDeg + 180, GridColumns - 1),
                    FloorToIndex(shape.MinY / scaleDeg + 90, GridRows - 1),
                    FloorToIndex(shape.MaxY / scaleDeg + 90, GridRows - 1)};
    if (span.C0 <= span.C1 && span.R0 <= span.R1) {
      entries += static_cast<std::uint64_t>(span.C1 - span.C0 + 1) * (span.R1 - span.R0 + 1);
      if (entries > maxGridEntries) {
        throw InvalidDataError(
            fmt::format("The boundary polygons need more than {} grid entries.", maxGridEntries));
      }
    }
    spans.push_back(span);
  }
  if (polygons_.Count() >= MaxPolygons) {
    throw InvalidDataError("The boundary file holds too many polygons.");
  }
  cellStart_.assign(CellCount + 1, 0);
  for (const Span& s : spans) {
    for (int r = s.R0; r <= s.R1; ++r) {
      for (int c = s.C0; c <= s.C1; ++c) ++cellStart_[r * GridColumns + c + 1];
    }
  }
  for (int cell = 0; cell < CellCount; ++cell) cellStart_[cell + 1] += cellStart_[cell];
  cellEntries_.assign(cellStart_[CellCount], 0);
  {
    ScratchVector<std::uint32_t> next(cellStart_.begin(), cellStart_.end() - 1);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const Span& s = spans[i];
      for (int r = s.R0; r <= s.R1; ++r) {
        for (int c = s.C0; c <= s.C1; ++c) {
          cellEntries_[next[r * GridColumns + c]++] = static_cast<std::uint32_t>(i);
        }
      }
    }
  }
  openSea_.assign((CellCount + 63) / 64, 0);
  const auto occupied = [this](int row, int column) {
    const int cell = row * GridColumns + (column + GridColumns) % GridColumns;
    return cellStart_[cell + 1] != cellStart_[cell];
  };
  // Probes reach far less than a cell: from a cell whose neighbours and itself hold no entry,
  // none can find a zone. Longitudes wrap around; latitudes end at the poles. Cells with
  // entries stay unbuilt.
  for (int cell = 0; cell < CellCount; ++cell) {
    const int row = cell / GridColumns, column = cell % GridColumns;
    if (occupied(row, column)) continue;
    CellValue value = CellValue::NothingInReach();
    for (int dr = -1; dr <= 1 && value == CellValue::NothingInReach(); ++dr) {
      if (row + dr < 0 || row + dr >= GridRows) continue;
      for (int dc = -1; dc <= 1 && value == CellValue::NothingInReach(); ++dc) {
        if (occupied(row + dr, column + dc)) value = CellValue::NoZone();
      }
    }
    if (value == CellValue::NothingInReach()) {
      openSea_[cell / 64] |= std::uint64_t{1} << (cell % 64);
    }
    values_[cell].store(value, std::memory_order_relaxed);
  }
}

std::size_t CellIndex::BlockWords() const {
  // A block takes at most a word, a header and a closing entry per part besides its list
  // entries.
  std::size_t occupiedCells = 0;
  for (int cell = 0; cell < CellCount; ++cell) {
    occupiedCells += cellStart_[cell + 1] > cellStart_[cell];
  }
  constexpr std::size_t MaxBlockWords =
      PartsPerCell * (1 + MaxSubHeaderWords + 1) + MaxListedPerCell;
  return std::min(occupiedCells * MaxBlockWords, MaxListed + MaxBlocksWords);
}

bool CellIndex::ReserveBlocks() {
  return blocks_.Reserve(BlockWords(), true);
}

std::size_t CellIndex::MemoryBytes() const {
  return sizeof(*this) + (cellStart_.capacity() + cellEntries_.capacity()) * sizeof(std::uint32_t) +
         openSea_.capacity() * sizeof(std::uint64_t) + blocks_.Bytes();
}

CellValue CellIndex::Build(int cell) const {
  const std::lock_guard lock(builders_[cell % builders_.size()]);
  CellValue value = values_[cell].load(std::memory_order_acquire);
  if (value != CellValue::Unbuilt()) return value;
  value = LayOut(cell);
  values_[cell].store(value, std::memory_order_release);
  return value;
}

std::uint32_t CellIndex::Classify(const BoundaryPolygons::Shape& shape, int cell,
                                  std::uint64_t* subs, std::uint64_t& budget) const {
  std::fill_n(subs, PartsPerCell, 0);
  budget = 0;
  const std::int64_t scale = scale_;
  const int row = cell / GridColumns, column = cell % GridColumns;
  const int fy0 = row * FineSteps, fx0 = column * FineSteps;
  const std::int64_t bottom = PartSpan(fy0, 90 * FineSteps, scale, FineSteps).first;
  const std::int64_t top = PartSpan(fy0 + FineSteps - 1, 90 * FineSteps, scale, FineSteps).second;
  const std::int64_t left = PartSpan(fx0, 180 * FineSteps, scale, FineSteps).first;
  const std::int64_t right =
      PartSpan(fx0 + FineSteps - 1, 180 * FineSteps, scale, FineSteps).second;
  if (shape.MaxX < left || shape.MinX > right || shape.MaxY < bottom || shape.MinY > top) {
    return OutsideCell;
  }
  const BoundaryPolygons::BandView bands = polygons_.BandsOf(shape);
  // A polygon of level edges holds no point.
  if (bands.Count == 0) return OutsideCell;
  // Edges that meet the cell's rows sit in the bands from that of its bottom to that of its
  // top (band numbers grow with y).
  const int b0 = bands.Of(static_cast<double>(bottom));
  const int b1 = bands.Of(static_cast<double>(top));
  std::uint64_t edges = 0;
  for (std::uint32_t k = bands.Starts[b0]; k < bands.Starts[b1 + 1]; ++k) {
    edges += (bands.Runs[k] & BoundaryPolygons::RunLengthMask) + 1;
  }
  // Long edges over many sub-parts cost work in proportion; past a budget every part and
  // sub-part of the cell simply counts as crossed, and its points take the ring test.
  budget = 16 * (PartsPerCell + edges) + 4096;
  const auto allCrossed = [&] {
    std::fill_n(subs, PartsPerCell, ~std::uint64_t{0});
    budget = 0;
    return std::uint32_t{CrossesCell};
  };
  // Sub-part lines of a scaled coordinate, with a margin of two units so that every sub-part
  // whose widened span the coordinate can touch is included whatever the rounding.
  const auto lineOf = [this](double v, int offset, int first) {
    return std::clamp(FloorToIndex((v / scale_ + offset) * FineSteps, 1 << 30), first,
                      first + FineSteps - 1);
  };
  bool crossed = false;
  for (int b = b0; b <= b1; ++b) {
    for (std::uint32_t k = bands.Starts[b]; k < bands.Starts[b + 1]; ++k) {
      const std::uint32_t run = bands.Runs[k];
      const std::uint32_t begin = run >> BoundaryPolygons::RunLengthBits;
      const std::uint32_t end = begin + (run & BoundaryPolygons::RunLengthMask) + 1;
      BoundaryPolygons::Point next = polygons_.PointAt(begin);
      for (std::uint32_t p = begin; p < end; ++p) {
        const BoundaryPolygons::Point here = next;
        next = polygons_.PointAt(p + 1);
        const std::int64_t x1 = here.X, y1 = here.Y, x2 = next.X, y2 = next.Y;
        if (std::max(x1, x2) < left || std::min(x1, x2) > right || std::max(y1, y2) < bottom ||
            std::min(y1, y2) > top) {
          continue;
        }
        // An edge over several bands is looked at in the first of them in range only.
        if (b > b0 && bands.Of(static_cast<double>(std::min(y1, y2))) < b) continue;
        const int ex0 = lineOf(std::min(x1, x2) - 2.0, 180, fx0);
        const int ex1 = lineOf(std::max(x1, x2) + 2.0, 180, fx0);
        const int ey0 = lineOf(std::min(y1, y2) - 2.0, 90, fy0);
        const int ey1 = lineOf(std::max(y1, y2) + 2.0, 90, fy0);
        for (int fy = ey0; fy <= ey1; ++fy) {
          const auto [sb, st] = PartSpan(fy, 90 * FineSteps, scale, FineSteps);
          for (int fx = ex0; fx <= ex1; ++fx) {
            if (budget == 0) return allCrossed();
            --budget;
            const int part = (fy - fy0) / SubSteps * PartSteps + (fx - fx0) / SubSteps;
            const std::uint64_t bit = std::uint64_t{1}
                                      << ((fy - fy0) % SubSteps * SubSteps + (fx - fx0) % SubSteps);
            if ((subs[part] & bit) != 0) continue;
            const auto [sl, sr] = PartSpan(fx, 180 * FineSteps, scale, FineSteps);
            const bool endInside = x1 >= sl && x1 <= sr && y1 >= sb && y1 <= st;
            if (endInside || SegmentTouchesRect(x1, y1, x2, y2, sl, sb, sr, st)) {
              subs[part] |= bit;
              crossed = true;
            }
          }
        }
      }
    }
  }
  if (crossed) return CrossesCell;
  // No boundary touches the cell: one point decides for the whole of it.
  const double x = (column - 179.5) * scale_;
  const double y = (row - 89.5) * scale_;
  const bool inBox = x >= shape.MinX && x <= shape.MaxX && y >= shape.MinY && y <= shape.MaxY;
  if (inBox) {
    const std::size_t cost = polygons_.BandCost(shape, y) + 1;
    if (cost > budget) return allCrossed();
    budget -= cost;
  }
  return inBox && polygons_.Contains(shape, x, y) ? InsideCell : OutsideCell;
}

CellValue CellIndex::LayOut(int cell) const {
  // Parts are laid out from polygons' bands; without room for them, the ring test serves.
  if (!blocks_.Reserved()) return CellValue::RingTest();
  // Each part answers for the points inside it as the cell's entries would: the zone of the
  // first polygon holding the whole part, after the list of the polygons whose boundaries touch
  // the part, which keep the ring test. Polygons come in file order.
  constexpr std::int32_t Open = -1;
  const int row = cell / GridColumns, column = cell % GridColumns;
  const std::int64_t scale = scale_;
  std::array<std::int32_t, PartsPerCell> closing;
  closing.fill(Open);
  struct Listing {
    std::uint32_t Part, Polygon;
    std::uint64_t Subs;
  };
  std::vector<Listing> listed;
  std::array<std::uint64_t, PartsPerCell> subs{};
  bool hasParts = false;
  for (const std::uint32_t i : Entries(cell)) {
    const BoundaryPolygons::Shape& shape = polygons_[i];
    std::uint64_t budget = 0;
    const std::uint32_t state = Classify(shape, cell, subs.data(), budget);
    if (state == OutsideCell) continue;
    if (state == InsideCell) {
      if (!hasParts) return CellValue::OfZone(shape.Zone);
      for (std::int32_t& zone : closing) zone = zone == Open ? shape.Zone : zone;
      break;
    }
    hasParts = true;
    // A cell whose parts would list too many polygons keeps the ring test over all its
    // entries, so that the lists stay small whatever the file holds.
    const auto open = static_cast<std::size_t>(std::count(closing.begin(), closing.end(), Open));
    if (listed.size() + open > MaxListedPerCell ||
        listed_.load(std::memory_order_relaxed) + listed.size() + open > MaxListed) {
      return CellValue::RingTest();
    }
    for (int py = 0; py < PartSteps; ++py) {
      const auto [bottom, top] = PartSpan(row * PartSteps + py, 90 * PartSteps, scale);
      // Neighbouring parts of a row that no edge touches lie on the same side of the
      // boundary, so one ring test answers for the whole run.
      int run = -1;
      for (int px = 0; px < PartSteps; ++px) {
        const int part = py * PartSteps + px;
        std::int32_t& zone = closing[part];
        if (subs[part] != 0) {
          run = -1;
          if (zone == Open) listed.push_back({static_cast<std::uint32_t>(part), i, subs[part]});
          continue;
        }
        if (zone != Open) continue;
        if (run < 0) {
          const auto [left, right] = PartSpan(column * PartSteps + px, 180 * PartSteps, scale);
          const bool meetsBox = right >= shape.MinX && left <= shape.MaxX && top >= shape.MinY &&
                                bottom <= shape.MaxY;
          const double y = 0.5 * static_cast<double>(bottom + top);
          if (meetsBox) {
            // Past the polygon's budget, the part keeps the ring test instead.
            const std::size_t cost = polygons_.BandCost(shape, y) + 1;
            if (cost > budget) {
              listed.push_back({static_cast<std::uint32_t>(part), i, 0});
              continue;
            }
            budget -= cost;
          }
          run = meetsBox && polygons_.Contains(shape, 0.5 * static_cast<double>(left + right), y)
                    ? 1
                    : 0;
        }
        if (run == 1) zone = shape.Zone;
      }
    }
    if (std::find(closing.begin(), closing.end(), Open) == closing.end()) break;
  }
  if (!hasParts) return CellValue::NoZone();
  listed_.fetch_add(listed.size(), std::memory_order_relaxed);
  const auto closingZone = [&](int part) {
    return closing[part] == Open ? std::nullopt : std::optional(closing[part]);
  };
  // The parts' lists, grouped by part with file order kept.
  std::array<std::uint32_t, PartsPerCell + 1> listStart{};
  for (const Listing& l : listed) ++listStart[l.Part + 1];
  for (int part = 0; part < PartsPerCell; ++part) listStart[part + 1] += listStart[part];
  std::vector<std::uint32_t> polygons(listed.size());
  std::vector<std::uint64_t> crossedSubs(listed.size());
  {
    std::array<std::uint32_t, PartsPerCell> at;
    std::copy_n(listStart.begin(), PartsPerCell, at.begin());
    for (const Listing& l : listed) {
      polygons[at[l.Part]] = l.Polygon;
      crossedSubs[at[l.Part]++] = l.Subs;
    }
  }
  // Work on the sub-parts is bounded by the entries of the cell's lists; parts past it keep
  // the ring test for all their points.
  std::uint64_t budget = SubdivideBaseWork + SubdivideWorkPerEntry * listed.size();
  std::vector<std::uint32_t> headers(PartsPerCell * MaxSubHeaderWords, 0);
  std::size_t words = PartsPerCell;
  for (int part = 0; part < PartsPerCell; ++part) {
    const std::uint32_t length = listStart[part + 1] - listStart[part];
    if (length == 0) continue;
    std::uint32_t* header = headers.data() + part * MaxSubHeaderWords;
    if (subdivided_.fetch_add(1, std::memory_order_relaxed) < MaxSubdividedParts) {
      SubdividePart(cell, part, polygons.data() + listStart[part],
                    crossedSubs.data() + listStart[part], length, closingZone(part), header,
                    budget);
    }
    words += SubHeaderWords(header[0]) + length + 1;
  }
  std::uint32_t* block = blocks_.Allocate(words);
  // Past the room reserved for blocks, the cell keeps the ring test over all its entries.
  if (block == nullptr) return CellValue::RingTest();
  std::size_t at = PartsPerCell;
  for (int part = 0; part < PartsPerCell; ++part) {
    const std::optional<std::int32_t> zone = closingZone(part);
    if (listStart[part] == listStart[part + 1]) {
      block[part] = (zone ? PartValue::OfZone(*zone) : PartValue::NoZone()).Word();
      continue;
    }
    block[part] = PartValue::Crossed(at).Word();
    const std::uint32_t* header = headers.data() + part * MaxSubHeaderWords;
    at = static_cast<std::size_t>(std::copy_n(header, SubHeaderWords(header[0]), block + at) -
                                  block);
    at = static_cast<std::size_t>(std::copy(polygons.begin() + listStart[part],
                                            polygons.begin() + listStart[part + 1], block + at) -
                                  block);
    block[at++] = ListEnd | ZoneEntry(zone);
  }
  return CellValue::Parts(static_cast<std::size_t>(block - blocks_.Base()));
}

void CellIndex::SubdividePart(int cell, int part, const std::uint32_t* polygons,
                              const std::uint64_t* crossedSubs, std::size_t count,
                              std::optional<std::int32_t> closingZone, std::uint32_t* header,
                              std::uint64_t& budget) const {
  // The header stays all zero (every point takes the ring test) until the work is done.
  const std::int64_t scale = scale_;
  const int fy0 = (cell / GridColumns * PartSteps + part / PartSteps) * SubSteps;
  const int fx0 = (cell % GridColumns * PartSteps + part % PartSteps) * SubSteps;
  const auto [bottom, top] = PartSpan(fy0 / SubSteps, 90 * PartSteps, scale);
  const auto [left, right] = PartSpan(fx0 / SubSteps, 180 * PartSteps, scale);
  // Sub-parts as bits (row × 8 + column): those still open (neither crossed by a boundary
  // before them nor settled), and per answer found so far the sub-parts it settles, in the order
  // found. Crossed ones keep code 0: the ring test.
  std::uint64_t open = ~std::uint64_t{0};
  std::array<std::pair<std::uint32_t, std::uint64_t>, SubsPerPart + 1> answers;
  std::size_t answerCount = 0;
  const auto settle = [&](std::optional<std::int32_t> zone, std::uint64_t subs) {
    const std::uint32_t value = ZoneEntry(zone);
    std::size_t a = 0;
    while (a < answerCount && answers[a].first != value) ++a;
    if (a == answerCount) answers[answerCount++] = {value, 0};
    answers[a].second |= subs;
  };
  for (std::size_t k = 0; k < count && open != 0; ++k) {
    const BoundaryPolygons::Shape& shape = polygons_[polygons[k]];
    // A polygon whose box misses the part holds none of its points.
    if (right < shape.MinX || left > shape.MaxX || top < shape.MinY || bottom > shape.MaxY) {
      continue;
    }
    const std::uint64_t crossed = crossedSubs[k];
    open &= ~crossed;
    // The rest lie wholly inside or outside it. Neighbours that no edge touches lie on the same
    // side (their widened spans overlap), so one ring test answers for each connected group.
    std::uint64_t unsettled = open;
    while (unsettled != 0) {
      const int seed = std::countr_zero(unsettled);
      std::uint64_t group = std::uint64_t{1} << seed;
      for (std::uint64_t grown = 0; grown != group;) {
        grown = group;
        group |= ((group << 1) & ~WestColumn) | ((group >> 1) & ~EastColumn) | (group << SubSteps) |
                 (group >> SubSteps);
        group &= ~crossed;
      }
      unsettled &= ~group;
      const auto [sb, st] = PartSpan(fy0 + seed / SubSteps, 90 * FineSteps, scale, FineSteps);
      const auto [sl, sr] = PartSpan(fx0 + seed % SubSteps, 180 * FineSteps, scale, FineSteps);
      const bool meetsBox =
          sr >= shape.MinX && sl <= shape.MaxX && st >= shape.MinY && sb <= shape.MaxY;
      const double y = 0.5 * static_cast<double>(sb + st);
      if (meetsBox) {
        const std::size_t cost = polygons_.BandCost(shape, y) + 1;
        if (cost > budget) return;
        budget -= cost;
      }
      if (!meetsBox || !polygons_.Contains(shape, 0.5 * static_cast<double>(sl + sr), y)) continue;
      settle(shape.Zone, group & open);
      open &= ~group;
    }
  }
  // Sub-parts no listed polygon holds take the zone that follows the list; answers past what
  // the palette holds keep the ring test.
  if (open != 0) settle(closingZone, open);
  const auto paletteSize =
      static_cast<std::uint32_t>(std::min<std::size_t>(answerCount, MaxPaletteEntries));
  const int bits = SubCodeBits(paletteSize);
  const int perWord = 32 / bits;
  header[0] = paletteSize;
  std::uint32_t* palette = header + 1 + SubCodeWords(paletteSize);
  for (std::uint32_t a = 0; a < paletteSize; ++a) {
    palette[a] = answers[a].first;
    for (std::uint64_t subs = answers[a].second; subs != 0; subs &= subs - 1) {
      const int sub = std::countr_zero(subs);
      header[1 + sub / perWord] |= (a + 1) << (sub % perWord * bits);
    }
  }
}

std::optional<std::int32_t> CellIndex::ZoneIndexAt(double latitudeDeg, double longitudeDeg,
                                                   int cell) const {
  const double x = longitudeDeg * scale_;
  const double y = latitudeDeg * scale_;
  // What a cell's value or a part says for the whole cell or part holds only for points inside
  // the cell; a point clamped into it from outside takes the ring test.
  if (InCell(latitudeDeg, longitudeDeg, cell)) {
    // Entries before the first that is not outside the cell are skipped below as well, so the
    // cell's own answer is the loop's; a part's answer is the loop's for the points inside it.
    const CellValue value = Value(cell);
    if (value.IsZone()) return value.Zone();
    if (value.HoldsNothing()) return std::nullopt;
    if (value.HasParts()) {
      const std::uint32_t* block = blocks_.Base() + value.BlockOffset();
      const auto [fy, fx] = FineOf(latitudeDeg, longitudeDeg, cell);
      const PartValue part = PartValue::FromWord(block[fy / SubSteps * PartSteps + fx / SubSteps]);
      if (part.IsZone()) return part.Zone();
      if (part.IsNoZone()) return std::nullopt;
      // A crossed part: its sub-part's code settles most points from the palette.
      const CrossedPart crossed{block + part.HeaderOffset()};
      const std::uint32_t code = crossed.Code(fy % SubSteps * SubSteps + fx % SubSteps);
      if (code != 0) return EntryZone(crossed.Palette()[code - 1]);
      return ZoneIndexInList(x, y, crossed.List());
    }
  }
  // A cell that keeps the ring test over all its entries, or a point clamped into it.
  for (const std::uint32_t i : Entries(cell)) {
    const BoundaryPolygons::Shape& polygon = polygons_[i];
    if (x < polygon.MinX || x > polygon.MaxX || y < polygon.MinY || y > polygon.MaxY) continue;
    if (polygons_.Contains(polygon, x, y)) return polygon.Zone;
  }
  return std::nullopt;
}

std::optional<std::int32_t> CellIndex::ZoneIndexInList(double x, double y,
                                                       const std::uint32_t* list) const {
  for (;; ++list) {
    const std::uint32_t entry = *list;
    if ((entry & ListEnd) != 0) return EntryZone(entry & ~ListEnd);
    const BoundaryPolygons::Shape& polygon = polygons_[entry];
    if (x < polygon.MinX || x > polygon.MaxX || y < polygon.MinY || y > polygon.MaxY) continue;
    if (polygons_.Contains(polygon, x, y)) return polygon.Zone;
  }
}

bool CellIndex::AnyZoneWithin(double latitudeDeg, double longitudeDeg, double reachDeg) const {
  // A point within reach lies in one of the parts that the square meets. It can only be in a
  // zone where a part answers with one, or inside the box of a polygon that a part lists; a
  // cell whose polygons all lie outside it holds nothing near it either.
  const double south = latitudeDeg - reachDeg, north = latitudeDeg + reachDeg;
  const double west = longitudeDeg - reachDeg, east = longitudeDeg + reachDeg;
  // A square past a pole or across the antimeridian may be in a zone.
  if (south < -90 || north > 90 || west < -180 || east >= 180) return true;
  const int gx0 = static_cast<int>((west + 180) * PartSteps);
  const int gx1 = std::min(static_cast<int>((east + 180) * PartSteps), PartColumns - 1);
  const int gy0 = static_cast<int>((south + 90) * PartSteps);
  const int gy1 = std::min(static_cast<int>((north + 90) * PartSteps), PartRows - 1);
  const double x0 = west * scale_, x1 = east * scale_;
  const double y0 = south * scale_, y1 = north * scale_;
  for (int gy = gy0; gy <= gy1; ++gy) {
    for (int gx = gx0; gx <= gx1; ++gx) {
      const CellValue value = Value(gy / PartSteps * GridColumns + gx / PartSteps);
      if (value.HoldsNothing()) continue;
      if (!value.HasParts()) return true;
      const std::uint32_t* block = blocks_.Base() + value.BlockOffset();
      const PartValue part =
          PartValue::FromWord(block[gy % PartSteps * PartSteps + gx % PartSteps]);
      if (part.IsNoZone()) continue;
      if (part.IsZone()) return true;
      const CrossedPart crossed{block + part.HeaderOffset()};
      const std::uint32_t* palette = crossed.Palette();
      for (const std::uint32_t* e = palette; e < palette + crossed.PaletteSize(); ++e) {
        if (EntryZone(*e)) return true;
      }
      for (const std::uint32_t* k = crossed.List();; ++k) {
        const std::uint32_t entry = *k;
        if ((entry & ListEnd) != 0) {
          if (entry != ListEnd) return true;
          break;
        }
        const BoundaryPolygons::Shape& polygon = polygons_[entry];
        if (x1 >= polygon.MinX && x0 <= polygon.MaxX && y1 >= polygon.MinY && y0 <= polygon.MaxY) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace aislewing::registry::detail
