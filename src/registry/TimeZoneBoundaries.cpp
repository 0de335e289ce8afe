#include "registry/TimeZoneBoundaries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <exception>
#include <fstream>
#include <istream>
#include <limits>
#include <new>
#include <numbers>
#include <string_view>
#include <thread>

#include "common/Gzip.hpp"
#include "registry/DataErrors.hpp"
#include "registry/detail/Reader.hpp"

#ifdef __linux__
#include <sched.h>
#include <sys/mman.h>
#endif

namespace aislewing::registry {

namespace {

constexpr std::size_t ReserveCap = 4096;
constexpr int CellCount = TimeZoneBoundaries::GridColumns * TimeZoneBoundaries::GridRows;

int FloorToIndex(double value, int last) {
  return std::clamp(detail::SaturateToInt32(std::floor(value)), 0, last);
}

/// Counts items against the vertex cap of the limits.
class Budget {
 public:
  explicit Budget(std::uint64_t max) : max_(max) {}
  void Take(std::uint64_t count) {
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
constexpr int StateShift = 30;
constexpr std::uint32_t IndexMask = (1u << StateShift) - 1;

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

/// What cellZone_ holds for a cell no polygon touches inside, and for one that needs its entries.
constexpr std::int32_t NoZoneInCell = -1;
constexpr std::int32_t NeedsRingTest = -2;
/// What cellZone_ holds for a cell no polygon touches inside when no probe from it can find one
/// either, so that open sea costs one look-up.
constexpr std::int32_t NothingInReach = -3;

/// Run lengths of 1…16 edges fit the low bits of a run entry.
constexpr int RunLengthBits = 4;
constexpr std::uint32_t RunLengthMask = (1u << RunLengthBits) - 1;
/// Store positions must leave room for the run length beside them.
constexpr std::size_t MaxStorePoints = std::size_t{1} << (32 - RunLengthBits);
/// Store positions per block of the packed store, and what marks a block of 16-bit offsets.
constexpr int PointBlockBits = 5;
constexpr std::uint32_t PointBlockMask = (1u << PointBlockBits) - 1;
constexpr std::uint32_t NarrowBlock = std::numeric_limits<std::uint32_t>::max();
/// How far the probes around a point reach, in degrees, with a margin well above rounding.
constexpr double ProbeReach = 0.0061;
/// Cells are cut into 8 × 8 parts; a part is far larger than the 0.006° the probes reach.
constexpr int PartSteps = 8;
constexpr int PartsPerCell = PartSteps * PartSteps;
constexpr int PartColumns = TimeZoneBoundaries::GridColumns * PartSteps;
constexpr int PartRows = TimeZoneBoundaries::GridRows * PartSteps;
/// cellZone_ values at and below this name a block of parts.
constexpr std::int32_t FirstPartBlock = -4;
/// Marks the entry that closes a part's list of polygons.
constexpr std::uint32_t ListEnd = 1u << 31;
/// Polygons listed by the parts of one cell, and by all parts, before cells keep the ring test
/// over all their entries instead (a few hundred thousand serve a world map's islands).
constexpr std::uint32_t MaxListedPerCell = 4096;
constexpr std::size_t MaxListed = std::size_t{4} << 20;
/// Part lists stop growing here (cells past it keep the ring test over all their entries), so
/// that list positions always fit a part's value.
constexpr std::size_t MaxListEntries = std::size_t{1} << 30;
/// Edges the ring tests that settle sub-parts may look at: so much per entry of the parts' lists
/// on a thread, and a base for small files.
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

/// Where a point lies in its cell, in sub-part steps from the south-west (0…63 each way); the
/// part is this divided by SubSteps. Scaling by a power of two is exact, so the part is the one
/// a division of the cell into 8 × 8 gives.
std::pair<int, int> FineOf(double latitudeDeg, double longitudeDeg, int cell) {
  const double up = latitudeDeg + 90 - cell / TimeZoneBoundaries::GridColumns;
  const double east = longitudeDeg + 180 - cell % TimeZoneBoundaries::GridColumns;
  return {std::clamp(static_cast<int>(up * FineSteps), 0, FineSteps - 1),
          std::clamp(static_cast<int>(east * FineSteps), 0, FineSteps - 1)};
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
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

/// A ring of `count` points takes count + 1 store positions: the copy of its last point, which
/// closes the ring, then the points themselves.
void CheckStoreRoom(std::size_t stored, std::size_t count) {
  if (count + 1 > MaxStorePoints - stored) {
    throw InvalidDataError("The boundary file holds too many points.");
  }
}

/// A palette entry: a zone index plus one, or 0 for no zone.
std::optional<std::int32_t> PaletteZone(std::uint32_t entry) {
  if (entry == 0) return std::nullopt;
  return static_cast<std::int32_t>(entry - 1);
}

/// Whether the point lies in the cell it was given (a point clamped into the grid from outside
/// does not).
bool InCell(double latitudeDeg, double longitudeDeg, int cell) {
  const double west = cell % TimeZoneBoundaries::GridColumns - 180;
  const double south = cell / TimeZoneBoundaries::GridColumns - 90;
  return longitudeDeg >= west && longitudeDeg <= west + 1 && latitudeDeg >= south &&
         latitudeDeg <= south + 1;
}

/// Polygons weighing less than this (points plus cells) in all are indexed on the calling
/// thread: starting threads would cost more than they save.
constexpr std::uint64_t BoundaryThreadingWeight = std::uint64_t{1} << 12;
/// Grid cells classified at a time, so that the classes waiting for their turn stay small
/// whatever the file holds.
constexpr std::uint64_t BoundaryClassifyBatchCells = std::uint64_t{1} << 20;

/// Runs `work(slice, first, last)` over consecutive slices of the items [begin, end) of about
/// equal weight, one slice a thread, and returns once all are done. The first failure of a
/// slice is raised here, after every thread has been joined.
template <typename Weight, typename Work>
void RunBoundarySlices(std::size_t begin, std::size_t end, std::size_t slices,
                       const Weight& weightOf, const Work& work) {
  std::uint64_t total = 0;
  for (std::size_t i = begin; i < end; ++i) total += weightOf(i);
  if (slices <= 1 || total < BoundaryThreadingWeight || end - begin < 2) {
    work(std::size_t{0}, begin, end);
    return;
  }
  std::vector<std::size_t> bounds{begin};
  std::uint64_t sum = 0;
  for (std::size_t i = begin; i < end && bounds.size() < slices; ++i) {
    sum += weightOf(i);
    if (sum * slices >= total * bounds.size()) bounds.push_back(i + 1);
  }
  if (bounds.back() != end) bounds.push_back(end);
  std::vector<std::exception_ptr> failures(bounds.size() - 1);
  {
    std::vector<std::jthread> threads;
    threads.reserve(failures.size());
    for (std::size_t s = 0; s < failures.size(); ++s) {
      threads.emplace_back([&, s] {
        try {
          work(s, bounds[s], bounds[s + 1]);
        } catch (...) {
          failures[s] = std::current_exception();
        }
      });
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

/// Asks for large pages under a big table that is about to be filled: a fault per 4 KiB page
/// costs more than filling it. Only a hint; where it is refused, small pages serve.
void AdviseBoundaryHugePages(void* data, std::size_t bytes) {
#ifdef __linux__
  constexpr std::uintptr_t LargePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + LargePage - 1) & ~(LargePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(LargePage - 1);
  if (bytes >= 2 * LargePage && last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

/// Threads that index a boundary file: the cores this process may run on (its CPU affinity,
/// which a container or taskset narrows below what the machine has), at most eight.
std::size_t BoundaryIndexThreads() {
  std::size_t cores = 0;
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    cores = static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
#endif
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, 8);
}

/// Allocates the loader's large scratch tables straight from the system and gives them back
/// when they are freed. Left to malloc, tens of megabytes freed at the end of a load would stay
/// with the process (in the main heap below the tables kept, and in the arenas of the threads
/// that index), so the bridge would hold about half as much again as the set it loaded. Small
/// blocks come from the heap as usual.
template <typename T>
class BoundaryScratch {
 public:
  using value_type = T;
  BoundaryScratch() = default;
  template <typename U>
  BoundaryScratch(const BoundaryScratch<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
#ifdef __linux__
    if (bytes >= OwnPagesFrom) {
      void* pages =
          ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(pages);
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* data, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
#ifdef __linux__
    if (bytes >= OwnPagesFrom) {
      ::munmap(data, bytes);
      return;
    }
#endif
    ::operator delete(data);
  }
  template <typename U>
  bool operator==(const BoundaryScratch<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t OwnPagesFrom = std::size_t{64} << 10;
};

template <typename T>
using ScratchVector = std::vector<T, BoundaryScratch<T>>;

/// Tables a thread laying out bands uses for one polygon after another, so that each large
/// polygon doesn't fault in fresh pages of its own.
struct BandScratch {
  ScratchVector<int> PointBand;
  ScratchVector<std::uint32_t> LastEdge;
  ScratchVector<std::uint32_t> RunLength;
  ScratchVector<std::uint32_t> Cursor;
};

}  // namespace

TimeZoneBoundaries::TimeZoneBoundaries(std::string release, std::int32_t scale,
                                       std::vector<std::string> zones,
                                       std::vector<Polygon> polygons, const BoundaryLimits& limits)
    : release_(std::move(release)), scale_(scale), zones_(std::move(zones)) {
  if (scale_ < 1) throw InvalidDataError("Bad coordinate scale.");
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    const std::int32_t zone = polygons[i].Zone;
    if (zone < 0 || static_cast<std::size_t>(zone) >= zones_.size()) {
      throw InvalidDataError(
          fmt::format("Polygon {} names zone {} of {}.", i, zone, zones_.size()));
    }
  }
  polygons_.reserve(polygons.size());
  for (const Polygon& polygon : polygons) {
    Shape& shape = polygons_.emplace_back();
    shape.Zone = polygon.Zone;
    shape.FirstRing = static_cast<std::uint32_t>(rings_.size());
    shape.RingCount = static_cast<std::uint32_t>(polygon.Rings.size());
    for (const auto& ring : polygon.Rings) {
      const std::size_t n = ring.size() / 2;
      CheckStoreRoom(points_.size(), n);
      rings_.push_back(static_cast<std::uint32_t>(points_.size()));
      vertexCount_ += n;
      if (n == 0) continue;
      points_.push_back({ring[2 * n - 2], ring[2 * n - 1]});
      for (std::size_t k = 0; k < n; ++k) points_.push_back({ring[2 * k], ring[2 * k + 1]});
    }
  }
  BuildIndex(limits);
}

TimeZoneBoundaries::TimeZoneBoundaries(TimeZoneBoundaries&&) noexcept = default;
TimeZoneBoundaries& TimeZoneBoundaries::operator=(TimeZoneBoundaries&&) noexcept = default;
TimeZoneBoundaries::~TimeZoneBoundaries() = default;

Polygon TimeZoneBoundaries::PolygonAt(std::size_t index) const {
  const Shape& shape = polygons_.at(index);
  Polygon polygon;
  polygon.Zone = shape.Zone;
  polygon.MinX = shape.MinX;
  polygon.MinY = shape.MinY;
  polygon.MaxX = shape.MaxX;
  polygon.MaxY = shape.MaxY;
  for (std::uint32_t r = shape.FirstRing; r < shape.FirstRing + shape.RingCount; ++r) {
    std::vector<std::int32_t>& ring = polygon.Rings.emplace_back();
    for (std::uint32_t k = rings_[r] + 1; k < rings_[r + 1]; ++k) {
      const Point point = PointAt(k);
      ring.push_back(point.X);
      ring.push_back(point.Y);
    }
  }
  return polygon;
}

std::size_t TimeZoneBoundaries::MemoryBytes() const {
  std::size_t bytes = sizeof(*this) + release_.capacity();
  for (const std::string& zone : zones_) bytes += sizeof(zone) + zone.capacity();
  bytes += polygons_.capacity() * sizeof(Shape) + points_.capacity() * sizeof(Point);
  bytes += pointBlocks_.capacity() * sizeof(PointBlock) +
           pointOffsets_.capacity() * sizeof(PointOffset) + widePoints_.capacity() * sizeof(Point);
  bytes += (rings_.capacity() + bands_.capacity() + runs_.capacity() + cellStart_.capacity() +
            cellEntries_.capacity()) *
           sizeof(std::uint32_t);
  bytes += (cellZone_.capacity() + partZone_.capacity()) * sizeof(std::int32_t) +
           partLists_.capacity() * sizeof(std::uint32_t);
  return bytes + openSea_.capacity() * sizeof(std::uint64_t);
}

void TimeZoneBoundaries::BuildIndex(const BoundaryLimits& limits) {
  // The closing entries of the ring and band tables.
  rings_.push_back(static_cast<std::uint32_t>(points_.size()));
  bands_.assign(1, 0);
  runs_.clear();
  struct Span {
    int C0, C1, R0, R1;
  };
  ScratchVector<Span> spans;
  spans.reserve(polygons_.size());
  const double scale = scale_;
  std::uint64_t entries = 0;
  for (Shape& shape : polygons_) {
    shape.MinX = shape.MinY = std::numeric_limits<std::int32_t>::max();
    shape.MaxX = shape.MaxY = std::numeric_limits<std::int32_t>::min();
    for (std::uint32_t k = rings_[shape.FirstRing]; k < rings_[shape.FirstRing + shape.RingCount];
         ++k) {
      shape.MinX = std::min(shape.MinX, points_[k].X);
      shape.MaxX = std::max(shape.MaxX, points_[k].X);
      shape.MinY = std::min(shape.MinY, points_[k].Y);
      shape.MaxY = std::max(shape.MaxY, points_[k].Y);
    }
    // A polygon without points gets c0 = 359 > c1 = 0 and lands in no cell.
    const Span span{FloorToIndex(shape.MinX / scale + 180, GridColumns - 1),
                    FloorToIndex(shape.MaxX / scale + 180, GridColumns - 1),
                    FloorToIndex(shape.MinY / scale + 90, GridRows - 1),
                    FloorToIndex(shape.MaxY / scale + 90, GridRows - 1)};
    if (span.C0 <= span.C1 && span.R0 <= span.R1) {
      entries += static_cast<std::uint64_t>(span.C1 - span.C0 + 1) * (span.R1 - span.R0 + 1);
      if (entries > limits.MaxGridEntries) {
        throw InvalidDataError(fmt::format("The boundary polygons need more than {} grid entries.",
                                           limits.MaxGridEntries));
      }
    }
    spans.push_back(span);
  }

  if (polygons_.size() > IndexMask) {
    throw InvalidDataError("The boundary file holds too many polygons.");
  }
  // Each slice of polygons lays out its bands into tables of its own; they are joined in file
  // order after, so the tables are those one pass would write.
  {
    struct BandTables {
      ScratchVector<std::uint32_t> Bands{0};
      ScratchVector<std::uint32_t> Runs;
    };
    const std::size_t threads = BoundaryIndexThreads();
    std::vector<BandTables> tables(threads);
    std::vector<std::size_t> sliceEnd(threads, 0);
    RunBoundarySlices(
        0, polygons_.size(), threads,
        [this](std::size_t i) -> std::uint64_t {
          const Shape& s = polygons_[i];
          return rings_[s.FirstRing + s.RingCount] - rings_[s.FirstRing] + 1;
        },
        [&](std::size_t slice, std::size_t first, std::size_t last) {
          // A polygon lays out at most a band per four edges and a run per edge, sixteen more
          // for a small one: room for that is only reserved, and never copied as it fills.
          std::size_t edges = 0;
          for (std::size_t i = first; i < last; ++i) {
            const Shape& s = polygons_[i];
            edges += rings_[s.FirstRing + s.RingCount] - rings_[s.FirstRing] + 16;
          }
          tables[slice].Bands.reserve(edges / 4 + (last - first) + 1);
          tables[slice].Runs.reserve(edges);
          BandScratch scratch;
          for (std::size_t i = first; i < last; ++i) {
            BuildBands(polygons_[i], tables[slice].Bands, tables[slice].Runs, scratch);
          }
          sliceEnd[slice] = last;
        });
    std::size_t bandCount = 1, runCount = 0;
    for (const BandTables& t : tables) {
      bandCount += t.Bands.size() - 1;
      runCount += t.Runs.size();
    }
    bands_.reserve(bandCount);
    runs_.reserve(runCount);
    std::size_t first = 0;
    for (std::size_t slice = 0; slice < threads && first < polygons_.size(); ++slice) {
      const auto bandBase = static_cast<std::uint32_t>(bands_.size() - 1);
      const auto runBase = static_cast<std::uint32_t>(runs_.size());
      for (std::size_t i = first; i < sliceEnd[slice]; ++i) polygons_[i].FirstBand += bandBase;
      for (std::size_t b = 1; b < tables[slice].Bands.size(); ++b) {
        bands_.push_back(tables[slice].Bands[b] + runBase);
      }
      runs_.insert(runs_.end(), tables[slice].Runs.begin(), tables[slice].Runs.end());
      first = std::max(first, sliceEnd[slice]);
      tables[slice] = {};
    }
  }

  cellStart_.assign(CellCount + 1, 0);
  for (const Span& s : spans) {
    for (int r = s.R0; r <= s.R1; ++r) {
      for (int c = s.C0; c <= s.C1; ++c) ++cellStart_[r * GridColumns + c + 1];
    }
  }
  for (int cell = 0; cell < CellCount; ++cell) cellStart_[cell + 1] += cellStart_[cell];
  cellEntries_.assign(cellStart_[CellCount], 0);
  ScratchVector<std::uint32_t> next(cellStart_.begin(), cellStart_.end() - 1);
  // The cells whose first entry that is not outside them is crossed by its polygon's boundary
  // get a block of parts, each part answering for the points inside it as the cell's entries
  // would: the zone of the first polygon holding the whole part, after the list of the polygons
  // whose boundaries touch the part, which keep the ring test. Polygons come in file order.
  constexpr std::int32_t Open = -1;
  ScratchVector<std::int32_t> blockOf(CellCount, -1);
  ScratchVector<std::uint8_t> decided(CellCount, 0);
  // Per part of a block, the zone that closes it, or Open while no polygon holds it whole.
  ScratchVector<std::int32_t> closing;
  // (block × 64 + part, polygon) in file order.
  ScratchVector<std::pair<std::uint32_t, std::uint32_t>> listed;
  // Per block, the polygons its parts list so far, or GaveUp.
  ScratchVector<std::uint32_t> blockListed;
  constexpr std::uint32_t GaveUp = std::numeric_limits<std::uint32_t>::max();
  const std::int64_t scaleUnits = scale_;
  // Polygons are classified a batch at a time on a few threads, then taken in file order.
  const std::size_t classifyThreads = BoundaryIndexThreads();
  const auto spanCells = [&spans](std::size_t i) -> std::uint64_t {
    const Span& s = spans[i];
    if (s.C0 > s.C1 || s.R0 > s.R1) return 0;
    return static_cast<std::uint64_t>(s.C1 - s.C0 + 1) * (s.R1 - s.R0 + 1);
  };
  // A batch's classes sit in tables of their own, each polygon's cells at its offset; they are
  // filled on the indexing threads without allocating there.
  ScratchVector<std::uint32_t> batchStates;
  ScratchVector<std::uint64_t> batchCrossed;
  ScratchVector<std::uint64_t> batchBudgets;
  ScratchVector<std::size_t> batchOffsets;
  std::size_t batchFirst = 0, batchEnd = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    if (s.C0 > s.C1 || s.R0 > s.R1) continue;
    if (i >= batchEnd) {
      batchFirst = i;
      batchEnd = i + 1;
      for (std::uint64_t cells = spanCells(i); batchEnd < spans.size(); ++batchEnd) {
        cells += spanCells(batchEnd);
        if (cells > BoundaryClassifyBatchCells) break;
      }
      batchOffsets.assign(batchEnd - batchFirst + 1, 0);
      for (std::size_t j = batchFirst; j < batchEnd; ++j) {
        batchOffsets[j - batchFirst + 1] = batchOffsets[j - batchFirst] + spanCells(j);
      }
      batchStates.resize(batchOffsets.back());
      batchCrossed.resize(batchOffsets.back());
      batchBudgets.assign(batchEnd - batchFirst, 0);
      RunBoundarySlices(
          batchFirst, batchEnd, classifyThreads,
          [&](std::size_t j) -> std::uint64_t {
            const Shape& shape = polygons_[j];
            return spanCells(j) + rings_[shape.FirstRing + shape.RingCount] -
                   rings_[shape.FirstRing];
          },
          [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t j = first; j < last; ++j) {
              const Span& t = spans[j];
              if (t.C0 > t.C1 || t.R0 > t.R1) continue;
              const std::size_t at = batchOffsets[j - batchFirst];
              batchBudgets[j - batchFirst] = ClassifyCells(
                  j, t.C0, t.C1, t.R0, t.R1, batchStates.data() + at, batchCrossed.data() + at);
            }
          });
    }
    const std::uint32_t* states = batchStates.data() + batchOffsets[i - batchFirst];
    const std::uint64_t* crossedParts = batchCrossed.data() + batchOffsets[i - batchFirst];
    const Shape& shape = polygons_[i];
    std::uint64_t budget = batchBudgets[i - batchFirst];
    std::size_t k = 0;
    for (int r = s.R0; r <= s.R1; ++r) {
      for (int c = s.C0; c <= s.C1; ++c, ++k) {
        const int cell = r * GridColumns + c;
        const std::uint32_t state = states[k];
        cellEntries_[next[cell]++] = static_cast<std::uint32_t>(i) | (state << StateShift);
        if (decided[cell] != 0 || state == Outside) continue;
        if (state == Inside) {
          decided[cell] = 1;
          if (blockOf[cell] < 0) continue;
          for (int part = 0; part < PartsPerCell; ++part) {
            std::int32_t& zone =
                closing[static_cast<std::size_t>(blockOf[cell]) * PartsPerCell + part];
            if (zone == Open) zone = shape.Zone;
          }
          continue;
        }
        if (blockOf[cell] < 0) {
          blockOf[cell] = static_cast<std::int32_t>(closing.size() / PartsPerCell);
          closing.resize(closing.size() + PartsPerCell, Open);
          blockListed.push_back(0);
        }
        const std::size_t blockIndex = static_cast<std::size_t>(blockOf[cell]);
        const std::size_t block = blockIndex * PartsPerCell;
        const std::uint64_t crossed = crossedParts[k];
        // A cell whose parts would list too many polygons keeps the ring test over all its
        // entries, so that the lists stay small whatever the file holds.
        std::uint32_t open = 0;
        for (int part = 0; part < PartsPerCell; ++part) open += closing[block + part] == Open;
        if (blockListed[blockIndex] + open > MaxListedPerCell || listed.size() + open > MaxListed) {
          blockListed[blockIndex] = GaveUp;
          decided[cell] = 1;
          continue;
        }
        for (int py = 0; py < PartSteps; ++py) {
          const auto [bottom, top] = PartSpan(r * PartSteps + py, 90 * PartSteps, scaleUnits);
          // Neighbouring parts of a row that no edge touches lie on the same side of the
          // boundary, so one ring test answers for the whole run.
          int run = -1;
          for (int px = 0; px < PartSteps; ++px) {
            const int part = py * PartSteps + px;
            std::int32_t& zone = closing[block + part];
            if (((crossed >> part) & 1) != 0) {
              run = -1;
              if (zone == Open) {
                listed.emplace_back(static_cast<std::uint32_t>(block + part),
                                    static_cast<std::uint32_t>(i));
                ++blockListed[blockIndex];
              }
              continue;
            }
            if (zone != Open) continue;
            if (run < 0) {
              const auto [left, right] = PartSpan(c * PartSteps + px, 180 * PartSteps, scaleUnits);
              const bool meetsBox = right >= shape.MinX && left <= shape.MaxX &&
                                    top >= shape.MinY && bottom <= shape.MaxY;
              const double y = 0.5 * static_cast<double>(bottom + top);
              if (meetsBox) {
                // Past the polygon's budget, the part keeps the ring test instead.
                const std::size_t cost = BandCost(shape, y) + 1;
                if (cost > budget) {
                  listed.emplace_back(static_cast<std::uint32_t>(block + part),
                                      static_cast<std::uint32_t>(i));
                  ++blockListed[blockIndex];
                  continue;
                }
                budget -= cost;
              }
              run = meetsBox && Contains(shape, 0.5 * static_cast<double>(left + right), y) ? 1 : 0;
            }
            if (run == 1) zone = shape.Zone;
          }
        }
      }
    }
  }
  // Per cell, the answer its entries give every point inside it, when they give one.
  cellZone_.assign(CellCount, NoZoneInCell);
  for (int cell = 0; cell < CellCount; ++cell) {
    for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
      const auto state = static_cast<CellState>(cellEntries_[k] >> StateShift);
      if (state == Outside) continue;
      cellZone_[cell] =
          state == Inside ? polygons_[cellEntries_[k] & IndexMask].Zone : NeedsRingTest;
      break;
    }
  }
  // The parts' lists, grouped by part with file order kept.
  ScratchVector<std::uint32_t> listStart(closing.size() + 1, 0);
  for (const auto& [part, polygon] : listed) ++listStart[part + 1];
  for (std::size_t part = 0; part < closing.size(); ++part) listStart[part + 1] += listStart[part];
  ScratchVector<std::uint32_t> grouped(listed.size());
  {
    ScratchVector<std::uint32_t> at(listStart.begin(), listStart.end() - 1);
    for (const auto& [part, polygon] : listed) grouped[at[part]++] = polygon;
  }
  listed = {};
  const auto keepsParts = [&](int cell) {
    return blockOf[cell] >= 0 && cellZone_[cell] == NeedsRingTest &&
           blockListed[static_cast<std::size_t>(blockOf[cell])] != GaveUp;
  };
  // The sub-parts of every listed part, settled on the indexing threads: a header per part,
  // in a slot of its own. Parts past MaxSubdividedParts share the last slot, which stays all
  // zero: their points take the ring test.
  ScratchVector<std::uint32_t> headerOf(closing.size(), 0);
  ScratchVector<std::uint32_t> subdivided;
  ScratchVector<int> subdividedCell;
  for (int cell = 0; cell < CellCount; ++cell) {
    if (!keepsParts(cell)) continue;
    const std::size_t block = static_cast<std::size_t>(blockOf[cell]) * PartsPerCell;
    for (std::size_t part = block; part < block + PartsPerCell; ++part) {
      if (listStart[part] == listStart[part + 1]) continue;
      if (subdivided.size() == MaxSubdividedParts) {
        headerOf[part] = MaxSubdividedParts;
        continue;
      }
      headerOf[part] = static_cast<std::uint32_t>(subdivided.size());
      subdivided.push_back(static_cast<std::uint32_t>(part));
      subdividedCell.push_back(cell);
    }
  }
  ScratchVector<std::uint64_t> subCrossed(grouped.size(), 0);
  CrossedSubParts(subdivided.data(), subdividedCell.data(), subdivided.size(), listStart.data(),
                  grouped.data(), subCrossed.data());
  ScratchVector<std::uint32_t> headers((subdivided.size() + 1) * MaxSubHeaderWords, 0);
  RunBoundarySlices(
      0, subdivided.size(), BoundaryIndexThreads(),
      [&](std::size_t j) -> std::uint64_t {
        return listStart[subdivided[j] + 1] - listStart[subdivided[j]] + 1;
      },
      [&](std::size_t, std::size_t first, std::size_t last) {
        // Work on the sub-parts is bounded by the entries of the slice's lists; parts past it
        // keep the ring test for all their points.
        std::uint64_t budget = SubdivideBaseWork;
        for (std::size_t j = first; j < last; ++j) {
          budget +=
              SubdivideWorkPerEntry * (listStart[subdivided[j] + 1] - listStart[subdivided[j]]);
        }
        for (std::size_t j = first; j < last; ++j) {
          const std::uint32_t part = subdivided[j];
          SubdividePart(subdividedCell[j], static_cast<int>(part % PartsPerCell),
                        grouped.data() + listStart[part], subCrossed.data() + listStart[part],
                        listStart[part + 1] - listStart[part],
                        closing[part] == Open ? NoZoneInCell : closing[part],
                        headers.data() + j * MaxSubHeaderWords, budget);
        }
      });
  const auto headerWords = [&](std::size_t part) -> std::size_t {
    return SubHeaderWords(headers[static_cast<std::size_t>(headerOf[part]) * MaxSubHeaderWords]);
  };
  // The cells that keep their parts, with the list entries before each; counted first so that
  // the tables kept are allocated once at their size.
  const auto forEachKeptBlock = [&](auto&& keep) {
    std::size_t listEntries = 0;
    for (int cell = 0; cell < CellCount; ++cell) {
      if (!keepsParts(cell)) continue;
      const std::size_t block = static_cast<std::size_t>(blockOf[cell]) * PartsPerCell;
      std::size_t needed = 0;
      for (std::size_t part = block; part < block + PartsPerCell; ++part) {
        const std::size_t length = listStart[part + 1] - listStart[part];
        if (length != 0) needed += headerWords(part) + length + 1;
      }
      if (needed > MaxListEntries - listEntries) continue;
      keep(cell, block);
      listEntries += needed;
    }
    return listEntries;
  };
  std::size_t keptBlocks = 0;
  const std::size_t listEntries = forEachKeptBlock([&](int, std::size_t) { ++keptBlocks; });
  partZone_ = {};
  partLists_ = {};
  // Lookups land anywhere in these tables: large pages spare them most address-translation
  // misses.
  partZone_.reserve(keptBlocks * PartsPerCell);
  AdviseBoundaryHugePages(partZone_.data(), partZone_.capacity() * sizeof(std::int32_t));
  partLists_.reserve(listEntries);
  AdviseBoundaryHugePages(partLists_.data(), partLists_.capacity() * sizeof(std::uint32_t));
  std::int32_t blocks = 0;
  forEachKeptBlock([&](int cell, std::size_t block) {
    for (std::size_t part = block; part < block + PartsPerCell; ++part) {
      const std::int32_t zone = closing[part] == Open ? NoZoneInCell : closing[part];
      if (listStart[part] == listStart[part + 1]) {
        partZone_.push_back(zone);
        continue;
      }
      partZone_.push_back(-2 - static_cast<std::int32_t>(partLists_.size()));
      const auto header =
          headers.begin() + static_cast<std::ptrdiff_t>(headerOf[part]) * MaxSubHeaderWords;
      partLists_.insert(partLists_.end(), header,
                        header + static_cast<std::ptrdiff_t>(headerWords(part)));
      partLists_.insert(partLists_.end(), grouped.begin() + listStart[part],
                        grouped.begin() + listStart[part + 1]);
      partLists_.push_back(ListEnd | static_cast<std::uint32_t>(zone + 1));
    }
    cellZone_[cell] = FirstPartBlock - blocks++;
  });
  BuildReach();
  PackPoints();
}

void TimeZoneBoundaries::PackPoints() {
  // A block's anchor is the middle of its points' box, so offsets reach 32767 units either way;
  // a block that spreads further (long straight edges) keeps its points whole.
  constexpr std::int64_t Reach = std::numeric_limits<std::int16_t>::max();
  const std::size_t count = points_.size();
  const std::size_t blocks = (count + PointBlockMask) >> PointBlockBits;
  pointBlocks_.assign(blocks, {});
  pointOffsets_.reserve(count);
  AdviseBoundaryHugePages(pointOffsets_.data(), count * sizeof(PointOffset));
  pointOffsets_.assign(count, {});
  // Blocks are laid out on the indexing threads; a wide block is only marked there, and gets
  // its place in widePoints_ after.
  RunBoundarySlices(
      0, blocks, BoundaryIndexThreads(), [](std::size_t) { return std::uint64_t{32}; },
      [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b) {
          const std::size_t first = b << PointBlockBits;
          const std::size_t last = std::min(count, first + PointBlockMask + 1);
          std::int64_t minX = points_[first].X, maxX = minX, minY = points_[first].Y, maxY = minY;
          for (std::size_t k = first; k < last; ++k) {
            minX = std::min<std::int64_t>(minX, points_[k].X);
            maxX = std::max<std::int64_t>(maxX, points_[k].X);
            minY = std::min<std::int64_t>(minY, points_[k].Y);
            maxY = std::max<std::int64_t>(maxY, points_[k].Y);
          }
          PointBlock& block = pointBlocks_[b];
          if (maxX - minX > 2 * Reach || maxY - minY > 2 * Reach) continue;
          block.X = static_cast<std::int32_t>(minX + (maxX - minX) / 2);
          block.Y = static_cast<std::int32_t>(minY + (maxY - minY) / 2);
          block.Wide = NarrowBlock;
          for (std::size_t k = first; k < last; ++k) {
            pointOffsets_[k] = {static_cast<std::int16_t>(points_[k].X - block.X),
                                static_cast<std::int16_t>(points_[k].Y - block.Y)};
          }
        }
      });
  std::size_t wide = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (pointBlocks_[b].Wide == NarrowBlock) continue;
    pointBlocks_[b].Wide = static_cast<std::uint32_t>(wide);
    wide += std::min(count, (b + 1) << PointBlockBits) - (b << PointBlockBits);
  }
  widePoints_.reserve(wide);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (pointBlocks_[b].Wide == NarrowBlock) continue;
    const std::size_t first = b << PointBlockBits;
    const std::size_t last = std::min(count, first + PointBlockMask + 1);
    widePoints_.insert(widePoints_.end(), points_.begin() + static_cast<std::ptrdiff_t>(first),
                       points_.begin() + static_cast<std::ptrdiff_t>(last));
  }
  // Assigning {} would keep the capacity.
  std::vector<Point>().swap(points_);
}

TimeZoneBoundaries::Point TimeZoneBoundaries::PointAt(std::uint32_t position) const {
  const PointBlock& block = pointBlocks_[position >> PointBlockBits];
  if (block.Wide != NarrowBlock) return widePoints_[block.Wide + (position & PointBlockMask)];
  const PointOffset offset = pointOffsets_[position];
  return {block.X + offset.X, block.Y + offset.Y};
}

void TimeZoneBoundaries::CrossedSubParts(const std::uint32_t* parts, const int* cells,
                                         std::size_t partCount, const std::uint32_t* listStart,
                                         const std::uint32_t* lists, std::uint64_t* crossed) const {
  // Per polygon, the list entries that name it, by place (cell × 64 + part), ascending since
  // the parts come cell by cell.
  struct Entry {
    std::uint32_t Place, At;
  };
  ScratchVector<std::uint32_t> entryStart(polygons_.size() + 1, 0);
  for (std::size_t j = 0; j < partCount; ++j) {
    for (std::uint32_t q = listStart[parts[j]]; q < listStart[parts[j] + 1]; ++q) {
      ++entryStart[lists[q] + 1];
    }
  }
  for (std::size_t i = 0; i < polygons_.size(); ++i) entryStart[i + 1] += entryStart[i];
  ScratchVector<Entry> entries(entryStart.back());
  {
    ScratchVector<std::uint32_t> at(entryStart.begin(), entryStart.end() - 1);
    for (std::size_t j = 0; j < partCount; ++j) {
      const auto place =
          static_cast<std::uint32_t>(cells[j]) * PartsPerCell + parts[j] % PartsPerCell;
      for (std::uint32_t q = listStart[parts[j]]; q < listStart[parts[j] + 1]; ++q) {
        entries[at[lists[q]]++] = {place, q};
      }
    }
  }
  const std::int64_t scale = scale_;
  const auto lineOf = [this](double v, int offset, int last) {
    return FloorToIndex((v / scale_ + offset) * FineSteps, last);
  };
  RunBoundarySlices(
      0, polygons_.size(), BoundaryIndexThreads(),
      [&](std::size_t i) -> std::uint64_t {
        if (entryStart[i] == entryStart[i + 1]) return 0;
        const Shape& shape = polygons_[i];
        return rings_[shape.FirstRing + shape.RingCount] - rings_[shape.FirstRing] + 1;
      },
      [&](std::size_t, std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
          const Entry* begin = entries.data() + entryStart[i];
          const Entry* end = entries.data() + entryStart[i + 1];
          if (begin == end) continue;
          const Shape& shape = polygons_[i];
          const std::uint32_t ringEnd = shape.FirstRing + shape.RingCount;
          // Long edges over many parts cost work in proportion; past a budget every sub-part
          // of the polygon's listed parts simply keeps the ring test.
          std::uint64_t budget = 16 * (static_cast<std::uint64_t>(end - begin) + rings_[ringEnd] -
                                       rings_[shape.FirstRing]) +
                                 4096;
          std::uint32_t lastPlace = std::numeric_limits<std::uint32_t>::max();
          const Entry* lastFound = end;
          const auto markAll = [&] {
            for (const Entry* e = begin; e != end; ++e) crossed[e->At] = ~std::uint64_t{0};
          };
          for (std::uint32_t r = shape.FirstRing; r < ringEnd && budget != 0; ++r) {
            for (std::uint32_t e = rings_[r]; e + 1 < rings_[r + 1] && budget != 0; ++e) {
              const std::int64_t x1 = points_[e].X, y1 = points_[e].Y;
              const std::int64_t x2 = points_[e + 1].X, y2 = points_[e + 1].Y;
              // Parts and sub-parts whose widened span the edge can touch, with the same
              // two-unit margin as when the parts were classified.
              const double west = std::min(x1, x2) - 2.0, east = std::max(x1, x2) + 2.0;
              const double south = std::min(y1, y2) - 2.0, north = std::max(y1, y2) + 2.0;
              // Sub-part lines; a part's line is its sub-parts' divided by SubSteps (scaling by
              // a power of two is exact).
              const int ex0 = lineOf(west, 180, 360 * FineSteps - 1);
              const int ex1 = lineOf(east, 180, 360 * FineSteps - 1);
              const int ey0 = lineOf(south, 90, 180 * FineSteps - 1);
              const int ey1 = lineOf(north, 90, 180 * FineSteps - 1);
              const int gx0 = ex0 / SubSteps, gx1 = ex1 / SubSteps;
              const int gy0 = ey0 / SubSteps, gy1 = ey1 / SubSteps;
              for (int gy = gy0; gy <= gy1 && budget != 0; ++gy) {
                for (int gx = gx0; gx <= gx1; ++gx) {
                  if (--budget == 0) break;
                  const auto place = static_cast<std::uint32_t>(
                      (gy / PartSteps * GridColumns + gx / PartSteps) * PartsPerCell +
                      gy % PartSteps * PartSteps + gx % PartSteps);
                  // Consecutive edges mostly stay in one part: look it up only on a change.
                  if (place != lastPlace) {
                    lastPlace = place;
                    lastFound = std::lower_bound(begin, end, place,
                                                 [](const Entry& entry, std::uint32_t value) {
                                                   return entry.Place < value;
                                                 });
                  }
                  const Entry* found = lastFound;
                  if (found == end || found->Place != place) continue;
                  std::uint64_t& bits = crossed[found->At];
                  const int fx0 = gx * SubSteps, fy0 = gy * SubSteps;
                  const int e0 = std::max(ex0, fx0), e1 = std::min(ex1, fx0 + SubSteps - 1);
                  const int f0 = std::max(ey0, fy0), f1 = std::min(ey1, fy0 + SubSteps - 1);
                  for (int fy = f0; fy <= f1; ++fy) {
                    const auto [sb, st] = PartSpan(fy, 90 * FineSteps, scale, FineSteps);
                    for (int fx = e0; fx <= e1; ++fx) {
                      const std::uint64_t bit = std::uint64_t{1}
                                                << ((fy - fy0) * SubSteps + (fx - fx0));
                      if ((bits & bit) != 0) continue;
                      const auto [sl, sr] = PartSpan(fx, 180 * FineSteps, scale, FineSteps);
                      const bool endInside = x1 >= sl && x1 <= sr && y1 >= sb && y1 <= st;
                      if (endInside || SegmentTouchesRect(x1, y1, x2, y2, sl, sb, sr, st)) {
                        bits |= bit;
                      }
                    }
                  }
                }
              }
            }
          }
          if (budget == 0) markAll();
        }
      });
}

void TimeZoneBoundaries::SubdividePart(int cell, int part, const std::uint32_t* polygons,
                                       const std::uint64_t* crossedSubs, std::size_t count,
                                       std::int32_t closingZone, std::uint32_t* header,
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
  const auto settle = [&](std::int32_t zone, std::uint64_t subs) {
    const std::uint32_t value = zone >= 0 ? static_cast<std::uint32_t>(zone) + 1 : 0;
    std::size_t a = 0;
    while (a < answerCount && answers[a].first != value) ++a;
    if (a == answerCount) answers[answerCount++] = {value, 0};
    answers[a].second |= subs;
  };
  for (std::size_t k = 0; k < count && open != 0; ++k) {
    const Shape& shape = polygons_[polygons[k]];
    // A polygon of level edges holds no point; one whose box misses the part holds none of its.
    if (shape.BandCount == 0) continue;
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
        const std::size_t cost = BandCost(shape, y) + 1;
        if (cost > budget) return;
        budget -= cost;
      }
      if (!meetsBox || !Contains(shape, 0.5 * static_cast<double>(sl + sr), y)) continue;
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

void TimeZoneBoundaries::BuildReach() {
  // Parts where some polygon can hold a point.
  ScratchVector<std::uint64_t> active(CellCount, 0);
  for (int cell = 0; cell < CellCount; ++cell) {
    const std::int32_t zone = cellZone_[cell];
    if (zone == NoZoneInCell) continue;
    if (zone > FirstPartBlock) {
      active[cell] = ~std::uint64_t{0};
      continue;
    }
    const std::size_t block = static_cast<std::size_t>(FirstPartBlock - zone) * PartsPerCell;
    for (int part = 0; part < PartsPerCell; ++part) {
      if (partZone_[block + part] != NoZoneInCell) active[cell] |= std::uint64_t{1} << part;
    }
  }
  // Longitudes wrap around; latitudes end at the poles, where probes are clamped back.
  const auto activeAt = [&](int gx, int gy) {
    if (gy < 0 || gy >= PartRows) return false;
    gx = (gx + PartColumns) % PartColumns;
    const int cell = gy / PartSteps * GridColumns + gx / PartSteps;
    return ((active[cell] >> (gy % PartSteps * PartSteps + gx % PartSteps)) & 1) != 0;
  };
  ScratchVector<std::uint64_t> reach(CellCount, 0);
  for (int cell = 0; cell < CellCount; ++cell) {
    const int row = cell / GridColumns, column = cell % GridColumns;
    if (active[cell] == ~std::uint64_t{0}) {
      reach[cell] = active[cell];
      continue;
    }
    bool near = false;
    for (int dr = -1; dr <= 1 && !near; ++dr) {
      if (row + dr < 0 || row + dr >= GridRows) continue;
      for (int dc = -1; dc <= 1 && !near; ++dc) {
        near = active[(row + dr) * GridColumns + (column + dc + GridColumns) % GridColumns] != 0;
      }
    }
    if (!near) continue;
    for (int part = 0; part < PartsPerCell; ++part) {
      const int gx = column * PartSteps + part % PartSteps;
      const int gy = row * PartSteps + part / PartSteps;
      bool reached = false;
      for (int dy = -1; dy <= 1 && !reached; ++dy) {
        for (int dx = -1; dx <= 1 && !reached; ++dx) reached = activeAt(gx + dx, gy + dy);
      }
      if (reached) reach[cell] |= std::uint64_t{1} << part;
    }
  }
  openSea_.assign((CellCount + 63) / 64, 0);
  for (int cell = 0; cell < CellCount; ++cell) {
    if (cellZone_[cell] == NoZoneInCell && reach[cell] == 0) {
      cellZone_[cell] = NothingInReach;
      openSea_[cell / 64] |= std::uint64_t{1} << (cell % 64);
    }
  }
}

template <typename Table, typename Scratch>
void TimeZoneBoundaries::BuildBands(Shape& shape, Table& bands, Table& runs,
                                    Scratch& scratch) const {
  shape.FirstBand = static_cast<std::uint32_t>(bands.size() - 1);
  shape.BandCount = 0;
  // Edge p joins points_[p] and points_[p + 1]; a ring's last store position starts no edge.
  const auto forEachEdge = [&](auto&& visit) {
    for (std::uint32_t r = shape.FirstRing; r < shape.FirstRing + shape.RingCount; ++r) {
      for (std::uint32_t p = rings_[r]; p + 1 < rings_[r + 1]; ++p) visit(p);
    }
  };
  std::size_t edges = 0;
  bool anySloped = false;
  forEachEdge([&](std::uint32_t p) {
    ++edges;
    anySloped = anySloped || points_[p].Y != points_[p + 1].Y;
  });
  // Level edges never toggle the ring test: a polygon of level edges only holds nothing.
  if (!anySloped) return;
  shape.OriginY = shape.MinY;
  const double height = static_cast<double>(shape.MaxY) - shape.MinY + 1;
  // Bands of the polygon's points for the layout being tried; an edge's bands run from that of
  // its lower end to that of its upper one (BandOf grows with y).
  const std::uint32_t first = rings_[shape.FirstRing];
  const std::uint32_t last = rings_[shape.FirstRing + shape.RingCount];
  auto& pointBand = scratch.PointBand;
  pointBand.resize(last - first);
  const auto layout = [&](int count) {
    shape.BandCount = count;
    shape.BandHeight = height / count;
    for (std::uint32_t p = first; p < last; ++p) pointBand[p - first] = BandOf(shape, points_[p].Y);
  };
  const auto bandRange = [&](std::uint32_t p) {
    const int b1 = pointBand[p - first], b2 = pointBand[p + 1 - first];
    return std::pair{std::min(b1, b2), std::max(b1, b2)};
  };
  // Runs of consecutive edges in one band are stored as one entry; walking the edges in ring
  // order, an edge extends its band's open run when it follows that run's last edge.
  auto& lastEdge = scratch.LastEdge;
  auto& runLength = scratch.RunLength;
  const auto walkRuns = [&](auto&& onRun) {
    lastEdge.assign(shape.BandCount, std::numeric_limits<std::uint32_t>::max());
    runLength.assign(shape.BandCount, 0);
    forEachEdge([&](std::uint32_t p) {
      const auto [b0, b1] = bandRange(p);
      for (int b = b0; b <= b1; ++b) {
        const bool extends =
            runLength[b] != 0 && lastEdge[b] + 1 == p && runLength[b] <= RunLengthMask;
        runLength[b] = extends ? runLength[b] + 1 : 1;
        lastEdge[b] = p;
        onRun(b, p, extends);
      }
    });
  };
  // About four edges per band; halve the bands while long edges would be copied into too many
  // of them or the runs would cost more than two bytes an edge, so the index stays small.
  int bandCount = static_cast<int>(std::clamp<std::size_t>(edges / 4, 1, 1 << 16));
  while (true) {
    layout(bandCount);
    if (bandCount == 1) break;
    std::uint64_t entries = 0;
    forEachEdge([&](std::uint32_t p) {
      const auto [b0, b1] = bandRange(p);
      entries += static_cast<std::uint64_t>(b1 - b0 + 1);
    });
    if (entries <= 2 * edges + 64) {
      std::uint64_t runCount = 0;
      walkRuns([&](int, std::uint32_t, bool extends) { runCount += !extends; });
      if (runCount + bandCount <= edges / 2 + 16) break;
    }
    bandCount /= 2;
  }
  auto& cursor = scratch.Cursor;
  cursor.assign(bandCount + 1, 0);
  walkRuns([&](int b, std::uint32_t, bool extends) { cursor[b + 1] += !extends; });
  const std::uint32_t base = static_cast<std::uint32_t>(runs.size());
  cursor[0] = base;
  for (int b = 0; b < bandCount; ++b) cursor[b + 1] += cursor[b];
  for (int b = 0; b < bandCount; ++b) bands.push_back(cursor[b + 1]);
  runs.resize(cursor[bandCount]);
  walkRuns([&](int b, std::uint32_t p, bool extends) {
    if (extends) {
      ++runs[cursor[b] - 1];
    } else {
      runs[cursor[b]++] = p << RunLengthBits;
    }
  });
}

int TimeZoneBoundaries::BandOf(const Shape& shape, double y) const {
  return std::clamp(detail::SaturateToInt32(std::floor((y - shape.OriginY) / shape.BandHeight)), 0,
                    shape.BandCount - 1);
}

std::size_t TimeZoneBoundaries::BandCost(const Shape& shape, double y) const {
  if (shape.BandCount == 0) return 0;
  const std::uint32_t band = shape.FirstBand + BandOf(shape, y);
  std::size_t cost = 0;
  for (std::uint32_t k = bands_[band]; k < bands_[band + 1]; ++k) {
    cost += (runs_[k] & RunLengthMask) + 1;
  }
  return cost;
}

bool TimeZoneBoundaries::Contains(const Shape& shape, double x, double y) const {
  if (shape.BandCount == 0) return false;
  // An edge that can toggle spans y, so it sits in y's band (band numbers grow with y). Same
  // test and arithmetic as Polygon::Contains, with point i after point j in ring order.
  const std::uint32_t band = shape.FirstBand + BandOf(shape, y);
  const std::uint32_t firstRun = bands_[band], endRun = bands_[band + 1];
  const auto ringTest = [&](const auto& pointAt) {
    bool inside = false;
    for (std::uint32_t k = firstRun; k < endRun; ++k) {
      const std::uint32_t run = runs_[k];
      const std::uint32_t begin = run >> RunLengthBits;
      const std::uint32_t end = begin + (run & RunLengthMask) + 1;
      Point next = pointAt(begin);
      for (std::uint32_t p = begin; p < end; ++p) {
        const Point here = next;
        next = pointAt(p + 1);
        const double xj = here.X, yj = here.Y;
        const double xi = next.X, yi = next.Y;
        if ((yi > y) != (yj > y) && x < xi + (xj - xi) * (y - yi) / (yj - yi)) inside = !inside;
      }
    }
    return inside;
  };
  // While the index is built the points are whole; lookups read the packed store.
  if (!points_.empty()) return ringTest([this](std::uint32_t p) { return points_[p]; });
  // The band's runs lie far apart in the store: ask for all of them before reading any, so
  // that their fetches from memory overlap.
  for (std::uint32_t k = firstRun; k < endRun; ++k) {
    const std::uint32_t run = runs_[k];
    const std::uint32_t begin = run >> RunLengthBits;
    __builtin_prefetch(&pointBlocks_[begin >> PointBlockBits]);
    __builtin_prefetch(&pointOffsets_[begin]);
    __builtin_prefetch(&pointOffsets_[begin + (run & RunLengthMask) + 1]);
  }
  return ringTest([this](std::uint32_t p) { return PointAt(p); });
}

std::uint64_t TimeZoneBoundaries::ClassifyCells(std::size_t polygon, int c0, int c1, int r0, int r1,
                                                std::uint32_t* states,
                                                std::uint64_t* crossedParts) const {
  const int columns = c1 - c0 + 1;
  const std::size_t cells = static_cast<std::size_t>(columns) * (r1 - r0 + 1);
  std::fill_n(states, cells, Outside);
  std::fill_n(crossedParts, cells, 0);
  const auto everyCellCrossed = [&] {
    std::fill_n(states, cells, Crossed);
    std::fill_n(crossedParts, cells, ~std::uint64_t{0});
    return std::uint64_t{0};
  };
  const std::int64_t scale = scale_;
  // Part lines of a scaled coordinate, with a margin of two units so that every part whose
  // widened span the coordinate can touch is included whatever the rounding.
  const auto partOfScaled = [this](double v, int offset, int first, int last) {
    return std::clamp(FloorToIndex((v / scale_ + offset) * PartSteps, last), first, last);
  };

  // Parts touched by the boundary need the ring test, and so do their cells. Long edges over
  // many parts cost work in proportion; past a budget every cell of the polygon simply keeps
  // the ring test.
  const Shape& p = polygons_[polygon];
  const std::uint32_t ringEnd = p.FirstRing + p.RingCount;
  std::uint64_t points = 0;
  for (std::uint32_t r = p.FirstRing; r < ringEnd; ++r) {
    if (rings_[r + 1] > rings_[r]) points += rings_[r + 1] - rings_[r] - 1;
  }
  std::uint64_t budget = 16 * (cells + points) + 4096;
  const int gx0 = c0 * PartSteps, gx1 = c1 * PartSteps + PartSteps - 1;
  const int gy0 = r0 * PartSteps, gy1 = r1 * PartSteps + PartSteps - 1;
  for (std::uint32_t r = p.FirstRing; r < ringEnd; ++r) {
    for (std::uint32_t e = rings_[r]; e + 1 < rings_[r + 1]; ++e) {
      const std::int64_t x1 = points_[e].X, y1 = points_[e].Y;
      const std::int64_t x2 = points_[e + 1].X, y2 = points_[e + 1].Y;
      const int e0 = partOfScaled(std::min(x1, x2) - 2.0, 180, gx0, gx1);
      const int e1 = partOfScaled(std::max(x1, x2) + 2.0, 180, gx0, gx1);
      const int f0 = partOfScaled(std::min(y1, y2) - 2.0, 90, gy0, gy1);
      const int f1 = partOfScaled(std::max(y1, y2) + 2.0, 90, gy0, gy1);
      for (int gy = f0; gy <= f1; ++gy) {
        const auto [bottom, top] = PartSpan(gy, 90 * PartSteps, scale);
        for (int gx = e0; gx <= e1; ++gx) {
          if (budget-- == 0) return everyCellCrossed();
          const std::size_t k =
              static_cast<std::size_t>(gy / PartSteps - r0) * columns + (gx / PartSteps - c0);
          const std::uint64_t bit = std::uint64_t{1}
                                    << (gy % PartSteps * PartSteps + gx % PartSteps);
          if ((crossedParts[k] & bit) != 0) continue;
          const auto [left, right] = PartSpan(gx, 180 * PartSteps, scale);
          const bool endInside = x1 >= left && x1 <= right && y1 >= bottom && y1 <= top;
          if (endInside || SegmentTouchesRect(x1, y1, x2, y2, left, bottom, right, top)) {
            crossedParts[k] |= bit;
            states[k] = Crossed;
          }
        }
      }
    }
  }
  // No boundary touches the rest: one point decides for the whole cell.
  for (int row = r0; row <= r1; ++row) {
    for (int c = c0; c <= c1; ++c) {
      std::uint32_t& state = states[static_cast<std::size_t>(row - r0) * columns + (c - c0)];
      if (state == Crossed) continue;
      const double x = (c - 179.5) * scale_;
      const double y = (row - 89.5) * scale_;
      const bool inBox = x >= p.MinX && x <= p.MaxX && y >= p.MinY && y <= p.MaxY;
      if (inBox) {
        const std::size_t cost = BandCost(p, y) + 1;
        if (cost > budget) return everyCellCrossed();
        budget -= cost;
      }
      state = inBox && Contains(p, x, y) ? Inside : Outside;
    }
  }
  return budget;
}

TimeZoneBoundaries TimeZoneBoundaries::Load(const std::filesystem::path& path,
                                            const BoundaryLimits& limits) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("Can't open the time-zone boundary file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return Read(file, limits);
}

TimeZoneBoundaries TimeZoneBoundaries::Read(std::istream& stream, const BoundaryLimits& limits) {
  // A first pass checks the file and counts its points, keeping the bytes it inflates, so that
  // the second reads them from memory and the store is allocated once at its exact size, every
  // page of it written once: growing and copying it costs more than a second pass in memory.
  // The second pass reads the same bytes the first took in, so it ends as the first did.
  // The kept bytes sit in blocks on large pages: growing one buffer would copy them and fault
  // in every small page of each copy.
  // Blocks double from 64 KiB up to 16 MiB, so that small files stay small.
  constexpr std::size_t FirstInflatedBlock = std::size_t{64} << 10;
  constexpr std::size_t LargestInflatedBlock = std::size_t{16} << 20;
  std::vector<ScratchVector<char>> inflated;
  StoreCounts counts;
  {
    GzipReader gzip(stream);
    detail::Reader checking(
        [&](char* data, std::size_t size) {
          const std::size_t got = gzip.Read(data, size);
          for (std::size_t copied = 0; copied < got;) {
            if (inflated.empty() || inflated.back().size() == inflated.back().capacity()) {
              const std::size_t bytes =
                  inflated.empty() ? FirstInflatedBlock
                                   : std::min(2 * inflated.back().capacity(), LargestInflatedBlock);
              ScratchVector<char>& fresh = inflated.emplace_back();
              fresh.reserve(bytes);
              AdviseBoundaryHugePages(fresh.data(), fresh.capacity());
            }
            ScratchVector<char>& block = inflated.back();
            const std::size_t n = std::min(got - copied, block.capacity() - block.size());
            block.insert(block.end(), data + copied, data + copied + n);
            copied += n;
          }
          return got;
        },
        limits.MaxBytes);
    counts = Parse(checking, limits, nullptr);
  }
  // Every table filled while reading is allocated once at its size: one grown by doubling
  // would leave the blocks it outgrew behind, free but still held by the process.
  TimeZoneBoundaries b;
  b.points_.reserve(counts.Points);
  AdviseBoundaryHugePages(b.points_.data(), counts.Points * sizeof(Point));
  b.rings_.reserve(counts.Rings + 1);
  b.polygons_.reserve(counts.Polygons);
  {
    std::size_t block = 0, offset = 0;
    detail::Reader reader(
        [&](char* data, std::size_t size) -> std::size_t {
          if (block == inflated.size()) return 0;
          const ScratchVector<char>& from = inflated[block];
          const std::size_t n = std::min(size, from.size() - offset);
          std::copy_n(from.data() + offset, n, data);
          offset += n;
          if (offset == from.size()) {
            ++block;
            offset = 0;
          }
          return n;
        },
        limits.MaxBytes);
    Parse(reader, limits, &b);
  }
  inflated = {};
  b.BuildIndex(limits);
  return b;
}

TimeZoneBoundaries::StoreCounts TimeZoneBoundaries::Parse(detail::Reader& reader,
                                                          const BoundaryLimits& limits,
                                                          TimeZoneBoundaries* into) {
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
  if (into != nullptr) {
    into->release_ = std::move(release);
    into->scale_ = scale;
    into->zones_.reserve(std::min<std::size_t>(zoneCount, ReserveCap));
  }
  for (std::int32_t i = 0; i < zoneCount; ++i) {
    std::string zone = reader.ReadString();
    if (into != nullptr) into->zones_.push_back(std::move(zone));
  }

  // Points go straight into the compact store as they are read: no per-ring containers.
  std::size_t stored = 0;
  std::size_t rings = 0;
  const std::int32_t polygonCount = reader.ReadCount();
  budget.Take(static_cast<std::uint64_t>(polygonCount));
  for (std::int32_t i = 0; i < polygonCount; ++i) {
    Shape shape;
    shape.Zone = reader.ReadCount();
    if (shape.Zone >= zoneCount) {
      throw InvalidDataError(
          fmt::format("Polygon {} names zone {} of {}.", i, shape.Zone, zoneCount));
    }
    const std::int32_t ringCount = reader.ReadCount();
    budget.Take(static_cast<std::uint64_t>(ringCount));
    if (into != nullptr) shape.FirstRing = static_cast<std::uint32_t>(into->rings_.size());
    for (std::int32_t r = 0; r < ringCount; ++r) {
      const std::int32_t pointCount = reader.ReadCount();
      budget.Take(static_cast<std::uint64_t>(pointCount));
      if (into != nullptr) {
        into->rings_.push_back(static_cast<std::uint32_t>(stored));
        into->vertexCount_ += static_cast<std::size_t>(pointCount);
      }
      if (pointCount == 0) continue;
      // The ring's closing copy of its last point comes first.
      const std::size_t closing = stored++;
      if (into != nullptr) into->points_.push_back({});
      // Running coordinates wrap in 32 bits, as the writer's deltas do.
      std::uint32_t x = 0;
      std::uint32_t y = 0;
      for (std::int32_t k = 0; k < pointCount; ++k) {
        // Checked as points arrive, so a count with no data behind it ends at the data's end.
        CheckStoreRoom(stored, 0);
        x += static_cast<std::uint32_t>(detail::ZigzagDecode(reader.ReadVarint()));
        y += static_cast<std::uint32_t>(detail::ZigzagDecode(reader.ReadVarint()));
        ++stored;
        if (into != nullptr) {
          into->points_.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
        }
      }
      if (into != nullptr) into->points_[closing] = into->points_.back();
    }
    rings += static_cast<std::size_t>(ringCount);
    if (into != nullptr) {
      shape.RingCount = static_cast<std::uint32_t>(ringCount);
      into->polygons_.push_back(shape);
    }
  }
  return {stored, rings, static_cast<std::size_t>(polygonCount)};
}

std::vector<std::int32_t> TimeZoneBoundaries::Cell(int cell) const {
  std::vector<std::int32_t> polygons;
  if (cell < 0 || cell >= CellCount) return polygons;
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
    polygons.push_back(static_cast<std::int32_t>(cellEntries_[k] & IndexMask));
  }
  return polygons;
}

double TimeZoneBoundaries::NormalizeLongitude(double longitudeDeg) {
  // The common case without fmod, to the same bit: for t in [0, 360) the inner fmod is t itself,
  // and t + 360 lies in [360, 720], where fmod by 360 is one exact subtraction.
  const double t = longitudeDeg + 180;
  if (t >= 0 && t < 360) {
    const double u = t + 360;
    return (u < 720 ? u - 360 : 0.0) - 180;
  }
  return std::fmod(std::fmod(longitudeDeg + 180, 360) + 360, 360) - 180;
}

int TimeZoneBoundaries::CellOf(double latitudeDeg, double longitudeDeg) {
  const int column = FloorToIndex(longitudeDeg + 180, GridColumns - 1);
  const int row = FloorToIndex(latitudeDeg + 90, GridRows - 1);
  return row * GridColumns + column;
}

std::optional<std::int32_t> TimeZoneBoundaries::ZoneIndexAt(double latitudeDeg,
                                                            double longitudeDeg) const {
  return ZoneIndexInCell(latitudeDeg, longitudeDeg, CellOf(latitudeDeg, longitudeDeg));
}

std::optional<std::int32_t> TimeZoneBoundaries::ZoneIndexInCell(double latitudeDeg,
                                                                double longitudeDeg,
                                                                int cell) const {
  const double x = longitudeDeg * scale_;
  const double y = latitudeDeg * scale_;
  // What a cell entry or part says for the whole cell or part holds only for points inside the
  // cell; a point clamped into it from outside takes the ring test.
  const bool inCell = InCell(latitudeDeg, longitudeDeg, cell);
  if (inCell) {
    // Entries before the first that is not outside the cell are skipped below as well, so the
    // cell's own answer is the loop's; a part's answer is the loop's for the points inside it.
    const std::int32_t zone = cellZone_[cell];
    if (zone >= 0) return zone;
    if (zone == NoZoneInCell || zone == NothingInReach) return std::nullopt;
    if (zone <= FirstPartBlock) {
      const auto [fy, fx] = FineOf(latitudeDeg, longitudeDeg, cell);
      const std::int32_t part =
          partZone_[static_cast<std::size_t>(FirstPartBlock - zone) * PartsPerCell +
                    fy / SubSteps * PartSteps + fx / SubSteps];
      if (part >= 0) return part;
      if (part == NoZoneInCell) return std::nullopt;
      // A crossed part: its sub-part's code settles most points from the palette.
      const std::size_t header = static_cast<std::size_t>(-2 - part);
      const int sub = fy % SubSteps * SubSteps + fx % SubSteps;
      const std::uint32_t paletteSize = partLists_[header];
      const int bits = SubCodeBits(paletteSize);
      const int perWord = 32 / bits;
      const std::uint32_t code =
          (partLists_[header + 1 + sub / perWord] >> (sub % perWord * bits)) & ((1u << bits) - 1);
      const std::size_t palette = header + 1 + SubCodeWords(paletteSize);
      if (code != 0) return PaletteZone(partLists_[palette + code - 1]);
      return ZoneIndexInList(x, y, palette + paletteSize);
    }
  }
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
    const std::uint32_t entry = cellEntries_[k];
    const std::uint32_t i = entry & IndexMask;
    const auto state = static_cast<CellState>(entry >> StateShift);
    if (inCell && state == Outside) continue;
    const Shape& polygon = polygons_[i];
    if (inCell && state == Inside) return polygon.Zone;
    if (x < polygon.MinX || x > polygon.MaxX || y < polygon.MinY || y > polygon.MaxY) continue;
    if (Contains(polygon, x, y)) return polygon.Zone;
  }
  return std::nullopt;
}

std::optional<std::int32_t> TimeZoneBoundaries::ZoneIndexInList(double x, double y,
                                                                std::size_t first) const {
  for (std::size_t k = first;; ++k) {
    const std::uint32_t entry = partLists_[k];
    if ((entry & ListEnd) != 0) {
      const std::uint32_t zone = entry & ~ListEnd;
      if (zone == 0) return std::nullopt;
      return static_cast<std::int32_t>(zone - 1);
    }
    const Shape& polygon = polygons_[entry];
    if (x < polygon.MinX || x > polygon.MaxX || y < polygon.MinY || y > polygon.MaxY) continue;
    if (Contains(polygon, x, y)) return polygon.Zone;
  }
}

std::optional<std::int32_t> TimeZoneBoundaries::ProbedZoneIndexAt(double latitudeDeg,
                                                                  double longitudeDeg) const {
  if (std::isnan(latitudeDeg) || std::isnan(longitudeDeg)) return std::nullopt;
  const double lat = std::clamp(latitudeDeg, -90.0, 90.0);
  const double lon = NormalizeLongitude(longitudeDeg);
  const int cell = CellOf(lat, lon);
  // Most of the globe is open sea: a table small enough to stay in the cache settles it.
  if (((openSea_[cell / 64] >> (cell % 64)) & 1) != 0 && InCell(lat, lon, cell)) {
    return std::nullopt;
  }
  if (auto zone = ZoneIndexInCell(lat, lon, cell)) return zone;
  if (!ProbesCanFind(lat, lon)) return std::nullopt;
  // A point in a sliver gap or just off a coastline: look around it, north, south, east, west,
  // then the diagonals, first close by and then twice as far.
  static constexpr std::array<std::array<int, 2>, 8> Steps{
      {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
  for (const double d : {0.003, 0.006}) {
    for (const auto& [latSteps, lonSteps] : Steps) {
      const double probeLat = std::clamp(lat + latSteps * d, -90.0, 90.0);
      const double probeLon = NormalizeLongitude(lon + lonSteps * d);
      if (auto zone = ZoneIndexInCell(probeLat, probeLon, CellOf(probeLat, probeLon))) {
        return zone;
      }
    }
  }
  return std::nullopt;
}

bool TimeZoneBoundaries::ProbesCanFind(double latitudeDeg, double longitudeDeg) const {
  // Every probe lands within ProbeReach of the point, in one of the parts that square meets.
  // A probe can only find a zone where a part answers with one, or inside the box of a polygon
  // that a part lists; a cell whose polygons all lie outside it holds nothing near it either.
  const double south = latitudeDeg - ProbeReach, north = latitudeDeg + ProbeReach;
  const double west = longitudeDeg - ProbeReach, east = longitudeDeg + ProbeReach;
  // Probes clamped at a pole or wrapped across the antimeridian are simply run.
  if (south < -90 || north > 90 || west < -180 || east >= 180) return true;
  const int gx0 = static_cast<int>((west + 180) * PartSteps);
  const int gx1 = std::min(static_cast<int>((east + 180) * PartSteps), PartColumns - 1);
  const int gy0 = static_cast<int>((south + 90) * PartSteps);
  const int gy1 = std::min(static_cast<int>((north + 90) * PartSteps), PartRows - 1);
  const double x0 = west * scale_, x1 = east * scale_;
  const double y0 = south * scale_, y1 = north * scale_;
  for (int gy = gy0; gy <= gy1; ++gy) {
    for (int gx = gx0; gx <= gx1; ++gx) {
      const std::int32_t zone = cellZone_[gy / PartSteps * GridColumns + gx / PartSteps];
      if (zone == NoZoneInCell || zone == NothingInReach) continue;
      if (zone > FirstPartBlock) return true;
      const std::int32_t part =
          partZone_[static_cast<std::size_t>(FirstPartBlock - zone) * PartsPerCell +
                    gy % PartSteps * PartSteps + gx % PartSteps];
      if (part == NoZoneInCell) continue;
      if (part >= 0) return true;
      const std::size_t header = static_cast<std::size_t>(-2 - part);
      const std::uint32_t paletteSize = partLists_[header];
      const std::size_t palette = header + 1 + SubCodeWords(paletteSize);
      for (std::size_t e = palette; e < palette + paletteSize; ++e) {
        if (PaletteZone(partLists_[e])) return true;
      }
      for (std::size_t k = palette + paletteSize;; ++k) {
        const std::uint32_t entry = partLists_[k];
        if ((entry & ListEnd) != 0) {
          if (entry != ListEnd) return true;
          break;
        }
        const Shape& polygon = polygons_[entry];
        if (x1 >= polygon.MinX && x0 <= polygon.MaxX && y1 >= polygon.MinY && y0 <= polygon.MaxY) {
          return true;
        }
      }
    }
  }
  return false;
}

std::optional<std::string> TimeZoneBoundaries::ZoneAt(double latitudeDeg,
                                                      double longitudeDeg) const {
  if (auto zone = ProbedZoneIndexAt(latitudeDeg, longitudeDeg)) return zones_[*zone];
  return std::nullopt;
}

void TimeZoneBoundaries::ZonesNear(
    double latitudeDeg, double longitudeDeg, double radiusKm,
    const std::function<bool(const std::string& zone)>& visit) const {
  std::vector<const std::string*> seen;
  const auto offer = [&](double lat, double lon) {
    const auto zone = ProbedZoneIndexAt(lat, lon);
    if (!zone) return true;
    const std::string& name = zones_[*zone];
    for (const std::string* s : seen) {
      if (*s == name) return true;
    }
    seen.push_back(&name);
    return visit(name);
  };
  if (!offer(latitudeDeg, longitudeDeg)) return;
  constexpr double KmPerDegree = 111.2;
  constexpr double Radians = std::numbers::pi / 180;
  const double lonKmPerDegree = std::max(0.05, std::cos(latitudeDeg * Radians)) * KmPerDegree;
  for (int ring = 1; ring <= 4; ++ring) {
    const double distanceKm = ring * radiusKm * 0.25;
    for (int bearingDeg = 0; bearingDeg < 360; bearingDeg += 30) {
      const double probeLat =
          latitudeDeg + std::cos(bearingDeg * Radians) * distanceKm / KmPerDegree;
      const double probeLon =
          longitudeDeg + std::sin(bearingDeg * Radians) * distanceKm / lonKmPerDegree;
      if (!offer(probeLat, probeLon)) return;
    }
  }
}

}  // namespace aislewing::registry
