#include "registry/TimeZoneBoundaries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <istream>
#include <limits>
#include <mutex>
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

/// What a polygon is over a whole grid cell.
enum CellState : std::uint32_t { Crossed = 0, Inside = 1, Outside = 2 };
/// Polygon indexes stay below this, so that they never meet a list's ListEnd bit.
constexpr std::uint32_t IndexMask = (1u << 30) - 1;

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

/// A cell's value (besides a zone) when no polygon touches its inside, and when its points take
/// the ring test over all its entries.
constexpr std::int32_t NoZoneInCell = -1;
constexpr std::int32_t NeedsRingTest = -2;
/// A cell's value when no polygon touches its inside and no probe from it can find one either,
/// so that open sea costs one look-up.
constexpr std::int32_t NothingInReach = -3;
/// A cell's value until a lookup first lands in it.
constexpr std::int32_t Unbuilt = -4;
/// Cell values at and below this name the block of the cell's parts: its offset in the blocks'
/// arena is FirstPartBlock - value.
constexpr std::int32_t FirstPartBlock = -5;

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

/// Room for tables built as lookups need them, in one range of address space reserved at its
/// largest and written as it is handed out: only the pages written are resident, and what is
/// handed out never moves, so a table can be named by its offset from the base.
class BoundaryArena {
 public:
  BoundaryArena() = default;
  BoundaryArena(const BoundaryArena&) = delete;
  BoundaryArena& operator=(const BoundaryArena&) = delete;
  ~BoundaryArena() { Release(); }

  /// Reserves room for `words` words; false, with nothing reserved, where the system refuses
  /// the address space (an address-space limit, strict overcommit). With `largePages`, all but
  /// the first 2 MiB sit on large pages, since lookups land anywhere in them; small sets stay
  /// on small pages.
  bool Reserve(std::size_t words, bool largePages) {
    if (words > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t)) return false;
    const std::size_t bytes = std::max<std::size_t>(words, 1) * sizeof(std::uint32_t);
#ifdef __linux__
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) return false;
    constexpr std::size_t SmallPart = std::size_t{2} << 20;
    if (largePages && bytes > SmallPart) {
      AdviseBoundaryHugePages(static_cast<char*>(pages) + SmallPart, bytes - SmallPart);
    }
#else
    (void)largePages;
    void* pages = std::calloc(bytes, 1);
    if (pages == nullptr) return false;
#endif
    base_ = static_cast<std::uint32_t*>(pages);
    capacity_ = bytes / sizeof(std::uint32_t);
    return true;
  }
  /// Gives the reserved room back; nothing may be allocated or read from it after.
  void Release() {
    if (base_ == nullptr) return;
#ifdef __linux__
    ::munmap(base_, capacity_ * sizeof(std::uint32_t));
#else
    std::free(base_);
#endif
    base_ = nullptr;
    capacity_ = 0;
  }
  /// Zeroed room for `words` words, or null once the reserved room is spent.
  std::uint32_t* Allocate(std::size_t words) {
    const std::lock_guard lock(mutex_);
    if (words > capacity_ - used_) return nullptr;
    std::uint32_t* at = base_ + used_;
    used_ += words;
    usedBytes_.store(used_ * sizeof(std::uint32_t), std::memory_order_relaxed);
    return at;
  }
  const std::uint32_t* Base() const {
    return base_;
  }
  /// Bytes handed out so far.
  std::size_t Bytes() const {
    return usedBytes_.load(std::memory_order_relaxed);
  }

 private:
  std::uint32_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::atomic<std::size_t> usedBytes_{0};
};

}  // namespace

/// The index built as lookups need it. Per cell, what its entries give every point inside it:
/// a zone (0 and up), NoZoneInCell, NothingInReach, NeedsRingTest (the ring test over all its
/// entries), Unbuilt until a lookup first lands in it, or (FirstPartBlock and below) its parts.
/// Built cell by cell, so that a load only reads the polygons and lays out the grid: most cells
/// are never asked about, and building one costs from tens of microseconds to a few
/// milliseconds (with the bands of the large polygons it meets) when one is.
///
/// A cell's block of parts (row × 8 + column from the south-west) holds per part the zone for
/// every point inside it, NoZoneInCell, or, where a boundary crosses the part, -2 - the offset
/// in the block of its header (see SubdividePart), which the polygons to test follow in file
/// order, closed by an entry with ListEnd set whose low bits hold the zone that follows them
/// plus one, or 0 for none. A block is written before its cell's value is published.
struct TimeZoneBoundaries::CellIndex {
  std::array<std::atomic<std::int32_t>, CellCount> Zone;
  /// Builders of cells, or of bands, that share a stripe wait for each other; the rest build
  /// side by side. A cell's builder may lay out bands; a band's builder takes no cell.
  std::array<std::mutex, 16> Builders;
  std::array<std::mutex, 16> BandBuilders;
  /// Cells' blocks and polygons' bands, each kept together.
  BoundaryArena Blocks;
  BoundaryArena Bands;
  /// List entries and crossed parts with sub-parts handed out so far, against MaxListed and
  /// MaxSubdividedParts.
  std::atomic<std::uint64_t> Listed{0};
  std::atomic<std::uint32_t> Subdivided{0};
};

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
  bytes +=
      (rings_.capacity() + cellStart_.capacity() + cellEntries_.capacity()) * sizeof(std::uint32_t);
  if (cells_) bytes += sizeof(CellIndex) + cells_->Blocks.Bytes() + cells_->Bands.Bytes();
  return bytes + openSea_.capacity() * sizeof(std::uint64_t);
}

void TimeZoneBoundaries::BuildIndex(const BoundaryLimits& limits) {
  // The closing entry of the ring table.
  rings_.push_back(static_cast<std::uint32_t>(points_.size()));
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
  BuildReach(limits);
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

void TimeZoneBoundaries::BuildReach(const BoundaryLimits& limits) {
  cells_ = std::make_unique<CellIndex>();
  // A polygon's bands take at most a word per edge and eighteen more (see BuildBands); a
  // block at most a header and a closing entry per part besides its list entries.
  const std::size_t bandWords = points_.size() + 18 * polygons_.size();
  std::size_t occupiedCells = 0;
  for (int cell = 0; cell < CellCount; ++cell) {
    occupiedCells += cellStart_[cell + 1] > cellStart_[cell];
  }
  constexpr std::size_t MaxBlockWords =
      PartsPerCell * (1 + MaxSubHeaderWords + 1) + MaxListedPerCell;
  const std::size_t blockWords =
      std::min(occupiedCells * MaxBlockWords, MaxListed + MaxBlocksWords);
  // Both or neither: parts are laid out from bands. Without them every cell keeps the ring test
  // over all its entries, and the ring test takes every edge of a polygon.
  tablesReserved_ = (bandWords + blockWords) * sizeof(std::uint32_t) <= limits.MaxReservedBytes &&
                    cells_->Bands.Reserve(bandWords, false);
  if (tablesReserved_ && !cells_->Blocks.Reserve(blockWords, true)) {
    cells_->Bands.Release();
    tablesReserved_ = false;
  }
  openSea_.assign((CellCount + 63) / 64, 0);
  const auto occupied = [this](int row, int column) {
    const int cell = row * GridColumns + (column + GridColumns) % GridColumns;
    return cellStart_[cell + 1] != cellStart_[cell];
  };
  // Probes reach far less than a cell: from a cell whose neighbours and itself hold no entry,
  // none can find a zone. Longitudes wrap around; latitudes end at the poles.
  for (int cell = 0; cell < CellCount; ++cell) {
    const int row = cell / GridColumns, column = cell % GridColumns;
    std::int32_t zone = NothingInReach;
    if (occupied(row, column)) {
      zone = tablesReserved_ ? Unbuilt : NeedsRingTest;
    } else {
      for (int dr = -1; dr <= 1 && zone == NothingInReach; ++dr) {
        if (row + dr < 0 || row + dr >= GridRows) continue;
        for (int dc = -1; dc <= 1 && zone == NothingInReach; ++dc) {
          if (occupied(row + dr, column + dc)) zone = NoZoneInCell;
        }
      }
    }
    if (zone == NothingInReach) openSea_[cell / 64] |= std::uint64_t{1} << (cell % 64);
    cells_->Zone[cell].store(zone, std::memory_order_relaxed);
  }
}

std::int32_t TimeZoneBoundaries::CellZone(int cell) const {
  std::atomic<std::int32_t>& value = cells_->Zone[cell];
  std::int32_t zone = value.load(std::memory_order_acquire);
  if (zone != Unbuilt) return zone;
  const std::lock_guard lock(cells_->Builders[cell % cells_->Builders.size()]);
  zone = value.load(std::memory_order_acquire);
  if (zone != Unbuilt) return zone;
  zone = LayOutCell(cell);
  value.store(zone, std::memory_order_release);
  return zone;
}

std::uint32_t TimeZoneBoundaries::ClassifyInCell(const Shape& shape, int cell, std::uint64_t* subs,
                                                 std::uint64_t& budget) const {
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
    return Outside;
  }
  const BandView bands = BandsOf(shape);
  // A polygon of level edges holds no point.
  if (bands.Count == 0) return Outside;
  // Edges that meet the cell's rows sit in the bands from that of its bottom to that of its
  // top (band numbers grow with y).
  const int b0 = bands.Of(static_cast<double>(bottom));
  const int b1 = bands.Of(static_cast<double>(top));
  std::uint64_t edges = 0;
  for (std::uint32_t k = bands.Starts[b0]; k < bands.Starts[b1 + 1]; ++k) {
    edges += (bands.Runs[k] & RunLengthMask) + 1;
  }
  // Long edges over many sub-parts cost work in proportion; past a budget every part and
  // sub-part of the cell simply counts as crossed, and its points take the ring test.
  budget = 16 * (PartsPerCell + edges) + 4096;
  const auto allCrossed = [&] {
    std::fill_n(subs, PartsPerCell, ~std::uint64_t{0});
    budget = 0;
    return std::uint32_t{Crossed};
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
      const std::uint32_t begin = run >> RunLengthBits;
      const std::uint32_t end = begin + (run & RunLengthMask) + 1;
      Point next = PointAt(begin);
      for (std::uint32_t p = begin; p < end; ++p) {
        const Point here = next;
        next = PointAt(p + 1);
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
  if (crossed) return Crossed;
  // No boundary touches the cell: one point decides for the whole of it.
  const double x = (column - 179.5) * scale_;
  const double y = (row - 89.5) * scale_;
  const bool inBox = x >= shape.MinX && x <= shape.MaxX && y >= shape.MinY && y <= shape.MaxY;
  if (inBox) {
    const std::size_t cost = BandCost(shape, y) + 1;
    if (cost > budget) return allCrossed();
    budget -= cost;
  }
  return inBox && Contains(shape, x, y) ? Inside : Outside;
}

std::int32_t TimeZoneBoundaries::LayOutCell(int cell) const {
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
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
    const std::uint32_t i = cellEntries_[k];
    const Shape& shape = polygons_[i];
    std::uint64_t budget = 0;
    const std::uint32_t state = ClassifyInCell(shape, cell, subs.data(), budget);
    if (state == Outside) continue;
    if (state == Inside) {
      if (!hasParts) return shape.Zone;
      for (std::int32_t& zone : closing) zone = zone == Open ? shape.Zone : zone;
      break;
    }
    hasParts = true;
    // A cell whose parts would list too many polygons keeps the ring test over all its
    // entries, so that the lists stay small whatever the file holds.
    const auto open = static_cast<std::size_t>(std::count(closing.begin(), closing.end(), Open));
    if (listed.size() + open > MaxListedPerCell ||
        cells_->Listed.load(std::memory_order_relaxed) + listed.size() + open > MaxListed) {
      return NeedsRingTest;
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
            const std::size_t cost = BandCost(shape, y) + 1;
            if (cost > budget) {
              listed.push_back({static_cast<std::uint32_t>(part), i, 0});
              continue;
            }
            budget -= cost;
          }
          run = meetsBox && Contains(shape, 0.5 * static_cast<double>(left + right), y) ? 1 : 0;
        }
        if (run == 1) zone = shape.Zone;
      }
    }
    if (std::find(closing.begin(), closing.end(), Open) == closing.end()) break;
  }
  if (!hasParts) return NoZoneInCell;
  cells_->Listed.fetch_add(listed.size(), std::memory_order_relaxed);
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
    if (cells_->Subdivided.fetch_add(1, std::memory_order_relaxed) < MaxSubdividedParts) {
      SubdividePart(cell, part, polygons.data() + listStart[part],
                    crossedSubs.data() + listStart[part], length,
                    closing[part] == Open ? NoZoneInCell : closing[part], header, budget);
    }
    words += SubHeaderWords(header[0]) + length + 1;
  }
  std::uint32_t* block = cells_->Blocks.Allocate(words);
  // Past the room reserved for blocks, the cell keeps the ring test over all its entries.
  if (block == nullptr) return NeedsRingTest;
  std::size_t at = PartsPerCell;
  for (int part = 0; part < PartsPerCell; ++part) {
    const std::int32_t zone = closing[part] == Open ? NoZoneInCell : closing[part];
    if (listStart[part] == listStart[part + 1]) {
      block[part] = static_cast<std::uint32_t>(zone);
      continue;
    }
    block[part] = static_cast<std::uint32_t>(-2 - static_cast<std::int32_t>(at));
    const std::uint32_t* header = headers.data() + part * MaxSubHeaderWords;
    at = static_cast<std::size_t>(std::copy_n(header, SubHeaderWords(header[0]), block + at) -
                                  block);
    at = static_cast<std::size_t>(std::copy(polygons.begin() + listStart[part],
                                            polygons.begin() + listStart[part + 1], block + at) -
                                  block);
    block[at++] = ListEnd | static_cast<std::uint32_t>(zone + 1);
  }
  return FirstPartBlock - static_cast<std::int32_t>(block - cells_->Blocks.Base());
}

TimeZoneBoundaries::BandView TimeZoneBoundaries::BandsOf(const Shape& shape) const {
  const auto i = static_cast<std::size_t>(&shape - polygons_.data());
  // Published with release once laid out, so whoever reads it sees the table whole.
  const std::atomic_ref<const std::uint32_t*> slot(shape.Bands);
  const std::uint32_t* table = slot.load(std::memory_order_acquire);
  if (table == nullptr) {
    const std::lock_guard lock(cells_->BandBuilders[i % cells_->BandBuilders.size()]);
    table = slot.load(std::memory_order_acquire);
    if (table == nullptr) {
      table = BuildBands(shape);
      slot.store(table, std::memory_order_release);
    }
  }
  BandView view;
  view.Count = static_cast<int>(table[0]);
  view.Starts = table + 1;
  view.Runs = table + 2 + view.Count;
  view.OriginY = shape.MinY;
  if (view.Count != 0) {
    view.Height = (static_cast<double>(shape.MaxY) - shape.MinY + 1) / view.Count;
  }
  return view;
}

const std::uint32_t* TimeZoneBoundaries::BuildBands(const Shape& shape) const {
  // Edge p joins points p and p + 1 of the store; a ring's last store position starts no edge.
  const auto forEachEdge = [&](auto&& visit) {
    for (std::uint32_t r = shape.FirstRing; r < shape.FirstRing + shape.RingCount; ++r) {
      for (std::uint32_t p = rings_[r]; p + 1 < rings_[r + 1]; ++p) visit(p);
    }
  };
  const std::uint32_t first = rings_[shape.FirstRing];
  const std::uint32_t last = rings_[shape.FirstRing + shape.RingCount];
  // The polygon's y values, read once from the packed store.
  ScratchVector<std::int32_t> ys(last - first);
  for (std::uint32_t p = first; p < last; ++p) ys[p - first] = PointAt(p).Y;
  std::size_t edges = 0;
  bool anySloped = false;
  forEachEdge([&](std::uint32_t p) {
    ++edges;
    anySloped = anySloped || ys[p - first] != ys[p + 1 - first];
  });
  // The room reserved holds every polygon's bands (see BuildReach); running out would be a fault.
  const auto allocate = [this](std::size_t words) {
    std::uint32_t* table = cells_->Bands.Allocate(words);
    if (table == nullptr) throw std::bad_alloc();
    return table;
  };
  // Level edges never toggle the ring test: a polygon of level edges only holds nothing, and
  // gets no bands.
  if (!anySloped) return allocate(1);
  // Bands of the polygon's points for the layout being tried; an edge's bands run from that of
  // its lower end to that of its upper one (BandView::Of grows with y).
  BandView view;
  view.OriginY = shape.MinY;
  const double height = static_cast<double>(shape.MaxY) - shape.MinY + 1;
  ScratchVector<int> pointBand(last - first);
  const auto layout = [&](int count) {
    view.Count = count;
    view.Height = height / count;
    for (std::uint32_t p = first; p < last; ++p) pointBand[p - first] = view.Of(ys[p - first]);
  };
  const auto bandRange = [&](std::uint32_t p) {
    const int b1 = pointBand[p - first], b2 = pointBand[p + 1 - first];
    return std::pair{std::min(b1, b2), std::max(b1, b2)};
  };
  // Runs of consecutive edges in one band are stored as one entry; walking the edges in ring
  // order, an edge extends its band's open run when it follows that run's last edge.
  ScratchVector<std::uint32_t> lastEdge;
  ScratchVector<std::uint32_t> runLength;
  const auto walkRuns = [&](auto&& onRun) {
    lastEdge.assign(view.Count, std::numeric_limits<std::uint32_t>::max());
    runLength.assign(view.Count, 0);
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
  // The table: the band count, where each band's runs start (one closing entry), the runs.
  ScratchVector<std::uint32_t> cursor(bandCount + 1, 0);
  walkRuns([&](int b, std::uint32_t, bool extends) { cursor[b + 1] += !extends; });
  for (int b = 0; b < bandCount; ++b) cursor[b + 1] += cursor[b];
  std::uint32_t* table = allocate(2 + static_cast<std::size_t>(bandCount) + cursor.back());
  table[0] = static_cast<std::uint32_t>(bandCount);
  std::copy(cursor.begin(), cursor.end(), table + 1);
  std::uint32_t* runs = table + 2 + bandCount;
  walkRuns([&](int b, std::uint32_t p, bool extends) {
    if (extends) {
      ++runs[cursor[b] - 1];
    } else {
      runs[cursor[b]++] = p << RunLengthBits;
    }
  });
  return table;
}

int TimeZoneBoundaries::BandView::Of(double y) const {
  return std::clamp(detail::SaturateToInt32(std::floor((y - OriginY) / Height)), 0, Count - 1);
}

std::size_t TimeZoneBoundaries::BandCost(const Shape& shape, double y) const {
  const BandView bands = BandsOf(shape);
  if (bands.Count == 0) return 0;
  const int band = bands.Of(y);
  std::size_t cost = 0;
  for (std::uint32_t k = bands.Starts[band]; k < bands.Starts[band + 1]; ++k) {
    cost += (bands.Runs[k] & RunLengthMask) + 1;
  }
  return cost;
}

bool TimeZoneBoundaries::Contains(const Shape& shape, double x, double y) const {
  if (!tablesReserved_) return ContainsByEveryEdge(shape, x, y);
  const BandView bands = BandsOf(shape);
  if (bands.Count == 0) return false;
  // An edge that can toggle spans y, so it sits in y's band (band numbers grow with y). Same
  // test and arithmetic as Polygon::Contains, with point i after point j in ring order.
  const int band = bands.Of(y);
  const std::uint32_t firstRun = bands.Starts[band], endRun = bands.Starts[band + 1];
  // The band's runs lie far apart in the store: ask for all of them before reading any, so
  // that their fetches from memory overlap.
  for (std::uint32_t k = firstRun; k < endRun; ++k) {
    const std::uint32_t run = bands.Runs[k];
    const std::uint32_t begin = run >> RunLengthBits;
    __builtin_prefetch(&pointBlocks_[begin >> PointBlockBits]);
    __builtin_prefetch(&pointOffsets_[begin]);
    __builtin_prefetch(&pointOffsets_[begin + (run & RunLengthMask) + 1]);
  }
  bool inside = false;
  for (std::uint32_t k = firstRun; k < endRun; ++k) {
    const std::uint32_t run = bands.Runs[k];
    const std::uint32_t begin = run >> RunLengthBits;
    const std::uint32_t end = begin + (run & RunLengthMask) + 1;
    Point next = PointAt(begin);
    for (std::uint32_t p = begin; p < end; ++p) {
      const Point here = next;
      next = PointAt(p + 1);
      const double xj = here.X, yj = here.Y;
      const double xi = next.X, yi = next.Y;
      if ((yi > y) != (yj > y) && x < xi + (xj - xi) * (y - yi) / (yj - yi)) inside = !inside;
    }
  }
  return inside;
}

bool TimeZoneBoundaries::ContainsByEveryEdge(const Shape& shape, double x, double y) const {
  bool inside = false;
  for (std::uint32_t r = shape.FirstRing; r < shape.FirstRing + shape.RingCount; ++r) {
    for (std::uint32_t p = rings_[r]; p + 1 < rings_[r + 1]; ++p) {
      const Point here = PointAt(p), next = PointAt(p + 1);
      const double xj = here.X, yj = here.Y;
      const double xi = next.X, yi = next.Y;
      if ((yi > y) != (yj > y) && x < xi + (xj - xi) * (y - yi) / (yj - yi)) inside = !inside;
    }
  }
  return inside;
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
    const std::int32_t zone = CellZone(cell);
    if (zone >= 0) return zone;
    if (zone == NoZoneInCell || zone == NothingInReach) return std::nullopt;
    if (zone <= FirstPartBlock) {
      const std::uint32_t* block = cells_->Blocks.Base() + (FirstPartBlock - zone);
      const auto [fy, fx] = FineOf(latitudeDeg, longitudeDeg, cell);
      const auto part = static_cast<std::int32_t>(block[fy / SubSteps * PartSteps + fx / SubSteps]);
      if (part >= 0) return part;
      if (part == NoZoneInCell) return std::nullopt;
      // A crossed part: its sub-part's code settles most points from the palette.
      const std::uint32_t* header = block + (-2 - part);
      const int sub = fy % SubSteps * SubSteps + fx % SubSteps;
      const std::uint32_t paletteSize = header[0];
      const int bits = SubCodeBits(paletteSize);
      const int perWord = 32 / bits;
      const std::uint32_t code =
          (header[1 + sub / perWord] >> (sub % perWord * bits)) & ((1u << bits) - 1);
      const std::uint32_t* palette = header + 1 + SubCodeWords(paletteSize);
      if (code != 0) return PaletteZone(palette[code - 1]);
      return ZoneIndexInList(x, y, palette + paletteSize);
    }
  }
  // A cell that keeps the ring test over all its entries, or a point clamped into it.
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
    const Shape& polygon = polygons_[cellEntries_[k]];
    if (x < polygon.MinX || x > polygon.MaxX || y < polygon.MinY || y > polygon.MaxY) continue;
    if (Contains(polygon, x, y)) return polygon.Zone;
  }
  return std::nullopt;
}

std::optional<std::int32_t> TimeZoneBoundaries::ZoneIndexInList(double x, double y,
                                                                const std::uint32_t* list) const {
  for (;; ++list) {
    const std::uint32_t entry = *list;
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
  // A coordinate that is not a number names no place, nor does an infinite one: an infinite
  // latitude is no pole, and an infinite longitude would normalise to NaN, which the cell and
  // part arithmetic below must never see.
  if (!std::isfinite(latitudeDeg) || !std::isfinite(longitudeDeg)) return std::nullopt;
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
      const int cell = gy / PartSteps * GridColumns + gx / PartSteps;
      const std::int32_t zone = CellZone(cell);
      if (zone == NoZoneInCell || zone == NothingInReach) continue;
      if (zone > FirstPartBlock) return true;
      const std::uint32_t* block = cells_->Blocks.Base() + (FirstPartBlock - zone);
      const auto part =
          static_cast<std::int32_t>(block[gy % PartSteps * PartSteps + gx % PartSteps]);
      if (part == NoZoneInCell) continue;
      if (part >= 0) return true;
      const std::uint32_t* header = block + (-2 - part);
      const std::uint32_t paletteSize = header[0];
      const std::uint32_t* palette = header + 1 + SubCodeWords(paletteSize);
      for (const std::uint32_t* e = palette; e < palette + paletteSize; ++e) {
        if (PaletteZone(*e)) return true;
      }
      for (const std::uint32_t* k = palette + paletteSize;; ++k) {
        const std::uint32_t entry = *k;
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
