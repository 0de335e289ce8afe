#include "registry/detail/BoundaryPolygons.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "registry/DataErrors.hpp"
#include "registry/detail/BoundaryScratch.hpp"
#include "registry/detail/Reader.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace aislewing::registry::detail {

namespace {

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

}  // namespace

void BoundaryPolygons::TooManyPoints() {
  throw InvalidDataError("The boundary file holds too many points.");
}

void BoundaryPolygons::Reserve(std::size_t storePositions, std::size_t rings,
                               std::size_t polygons) {
  points_.reserve(storePositions);
  AdviseHugePages(points_.data(), storePositions * sizeof(Point));
  rings_.reserve(rings + 1);
  shapes_.reserve(polygons);
}

void BoundaryPolygons::Close() {
  // The closing entry of the ring table.
  rings_.push_back(static_cast<std::uint32_t>(points_.size()));
  for (Shape& shape : shapes_) {
    shape.MinX = shape.MinY = std::numeric_limits<std::int32_t>::max();
    shape.MaxX = shape.MaxY = std::numeric_limits<std::int32_t>::min();
    for (std::uint32_t k = rings_[shape.FirstRing]; k < rings_[shape.FirstRing + shape.RingCount];
         ++k) {
      shape.MinX = std::min(shape.MinX, points_[k].X);
      shape.MaxX = std::max(shape.MaxX, points_[k].X);
      shape.MinY = std::min(shape.MinY, points_[k].Y);
      shape.MaxY = std::max(shape.MaxY, points_[k].Y);
    }
  }
}

void BoundaryPolygons::Pack() {
  // A block's anchor is the middle of its points' box, so offsets reach 32767 units either way;
  // a block that spreads further (long straight edges) keeps its points whole.
  constexpr std::int64_t Reach = std::numeric_limits<std::int16_t>::max();
  const std::size_t count = points_.size();
  const std::size_t blocks = (count + PointBlockMask) >> PointBlockBits;
  pointBlocks_.assign(blocks, {});
  pointOffsets_.reserve(count);
  AdviseHugePages(pointOffsets_.data(), count * sizeof(PointOffset));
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

std::size_t BoundaryPolygons::BandWords() const {
  // A polygon's bands take at most a word per edge and eighteen more (see BuildBands); the
  // ring table's closing entry counts the store's positions.
  return rings_.back() + 18 * shapes_.size();
}

bool BoundaryPolygons::ReserveBands() {
  return bands_.Reserve(BandWords(), false);
}

void BoundaryPolygons::ReleaseBands() {
  bands_.Release();
}

Polygon BoundaryPolygons::PolygonAt(std::size_t index) const {
  const Shape& shape = shapes_.at(index);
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

std::size_t BoundaryPolygons::MemoryBytes() const {
  return sizeof(*this) + shapes_.capacity() * sizeof(Shape) + points_.capacity() * sizeof(Point) +
         pointBlocks_.capacity() * sizeof(PointBlock) +
         pointOffsets_.capacity() * sizeof(PointOffset) + widePoints_.capacity() * sizeof(Point) +
         rings_.capacity() * sizeof(std::uint32_t) + bands_.Bytes();
}

BoundaryPolygons::BandView BoundaryPolygons::BandsOf(const Shape& shape) const {
  const auto i = static_cast<std::size_t>(&shape - shapes_.data());
  // Published with release once laid out, so whoever reads it sees the table whole.
  const std::atomic_ref<const std::uint32_t*> slot(shape.Bands);
  const std::uint32_t* table = slot.load(std::memory_order_acquire);
  if (table == nullptr) {
    const std::lock_guard lock(bandBuilders_[i % bandBuilders_.size()]);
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

const std::uint32_t* BoundaryPolygons::BuildBands(const Shape& shape) const {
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
  // The room reserved holds every polygon's bands (see BandWords); running out would be a fault.
  const auto allocate = [this](std::size_t words) {
    std::uint32_t* table = bands_.Allocate(words);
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

std::size_t BoundaryPolygons::BandCost(const Shape& shape, double y) const {
  const BandView bands = BandsOf(shape);
  if (bands.Count == 0) return 0;
  const int band = bands.Of(y);
  std::size_t cost = 0;
  for (std::uint32_t k = bands.Starts[band]; k < bands.Starts[band + 1]; ++k) {
    cost += (bands.Runs[k] & RunLengthMask) + 1;
  }
  return cost;
}

bool BoundaryPolygons::Contains(const Shape& shape, double x, double y) const {
  if (!bands_.Reserved()) return ContainsByEveryEdge(shape, x, y);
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

bool BoundaryPolygons::ContainsByEveryEdge(const Shape& shape, double x, double y) const {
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

}  // namespace aislewing::registry::detail
