// Time-zone lookups against their references, side by side in one run:
// - ZoneAt on a generated world map shaped like the published boundaries (land masses cut into
//   zones whose shared borders and coasts wander at every scale, at about the same density of
//   points, then cut along quadtree leaves as the published data is; islands, lakes, enclaves,
//   the antimeridian and a polar cap; 419 zones, 55 460 polygons, 5.6 million points), for
//   uniform random points, uniform points on land and points
//   along borders, against the lookup as it stood before the compact index
//   (timezones/BaselineBoundaries), with the load time and the resident bytes per point of each
//   (goals: at most 10 bytes a point, load at most 0.5 s). The resident figure is what the first
//   load leaves the process holding, with nothing trimmed, and again once the lookups below
//   have built the cells and bands they need. What a lookup costs on a set just loaded, where
//   cells and bands are built as lookups first need them, is printed per point set (mean and
//   slowest lookup, each timed on its own); the timed runs that follow use the built index;
// - TimeZoneData::Offset for 100 000 (zone, instant) pairs, against glibc's localtime_r with TZ
//   set to the same zone (goal: ratio at most 1). TZ is set once per zone, outside the timing.
// Before timing, both lookups answer the same points and must agree on every one.
// tools/geo-tz-boundaries.sh makes the published boundaries into a file for local runs; with
// AISLEWING_BOUNDARIES naming such a file, the bench reads it instead of generating a map.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "registry/BoundaryTestShapes.hpp"
#include "registry/BoundaryWriter.hpp"
#include "registry/TimeZoneData.hpp"
#include "registry/TzBundle.hpp"
#include "timezones/BaselineBoundaries.hpp"

namespace aislewing::bench {

using registry::BoundaryShape;
using registry::TimeZoneBoundaries;
using LatLon = std::array<double, 2>;

constexpr std::int32_t Scale = 10000;

struct RealShapedSet {
  std::string File;
  /// Uniform points over the land masses, kept where the baseline finds a zone.
  std::vector<LatLon> Land;
  /// Points along the borders and coasts, where the ring test and the probes do their work.
  std::vector<LatLon> Borders;
};

RealShapedSet Generate() {
  RealShapedSet set;
  std::mt19937_64 random(1234);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::array<double, 4>> landBoxes{{-180, -90, 180, 90}};
  if (const char* path = std::getenv("AISLEWING_BOUNDARIES")) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    set.File = bytes.str();
  } else {
    const registry::test::WorldMap map = registry::test::MakeWorldMap({11, 13'917, 1234});
    set.File = registry::BoundaryWriter::Write("bench", Scale, map.Shapes);
    landBoxes = map.LandBoxes;
  }
  for (int i = 0; i < 400'000; ++i) {
    const auto& [west, south, east, north] =
        landBoxes[static_cast<std::size_t>(unit(random) * landBoxes.size())];
    set.Land.push_back(
        {south + unit(random) * (north - south), west + unit(random) * (east - west)});
  }
  return set;
}

/// Points within 0.01° of the vertices of polygons taken at random.
std::vector<LatLon> NearVertices(const TimeZoneBoundaries& boundaries) {
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<LatLon> points;
  const double scale = boundaries.Scale();
  while (points.size() < 20'000) {
    const registry::Polygon polygon = boundaries.PolygonAt(
        static_cast<std::size_t>(unit(random) * static_cast<double>(boundaries.PolygonCount())));
    const auto& ring = polygon.Rings.front();
    if (ring.size() < 2) continue;
    const std::size_t k =
        static_cast<std::size_t>(unit(random) * static_cast<double>(ring.size() / 2));
    points.push_back({ring[2 * k + 1] / scale + 0.02 * (unit(random) - 0.5),
                      ring[2 * k] / scale + 0.02 * (unit(random) - 0.5)});
  }
  return points;
}

RealShapedSet& Set() {
  static RealShapedSet set = Generate();
  return set;
}

const std::vector<LatLon>& Uniform() {
  static const std::vector<LatLon> points = [] {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
    std::vector<LatLon> out(100'000);
    for (auto& p : out) p = {lat(random), lon(random)};
    return out;
  }();
  return points;
}

std::optional<TimeZoneBoundaries> ours;
std::optional<BaselineBoundaries> baseline;

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// Loads with `read` three times and keeps the last; returns the fastest load in seconds and the
/// resident bytes the first load added, as the bridge loads once: nothing is trimmed or released
/// that the loader itself doesn't give back.
template <typename T, typename Read>
std::pair<double, double> Load(std::optional<T>& into, Read read) {
  double best = 1e9;
  std::size_t added = 0;
  for (int i = 0; i < 3; ++i) {
    into.reset();
    // What the bench itself freed (the generated map, an earlier load) goes back first, so that
    // the load finds no free pages already resident; what the load leaves is not trimmed.
    ::malloc_trim(0);
    // The file's copy in the stream is the input, not the loaded set: it is made before the
    // resident size is taken.
    std::istringstream file(Set().File);
    const std::size_t before = ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    into.emplace(read(file));
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (i == 0) added = ResidentBytes() - before;
  }
  return {best, static_cast<double>(added)};
}

/// ZoneAt over the points on a set just loaded, none of whose cells or bands are built yet: the
/// mean and the slowest lookup in nanoseconds (each lookup timed on its own, clock included).
std::pair<double, double> ColdPass(const std::vector<LatLon>& points) {
  std::istringstream file(Set().File);
  const TimeZoneBoundaries fresh = TimeZoneBoundaries::Read(file);
  double total = 0, slowest = 0;
  for (const LatLon& p : points) {
    const auto start = std::chrono::steady_clock::now();
    auto zone = fresh.ZoneAt(p[0], p[1]);
    benchmark::DoNotOptimize(zone);
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    total += ns;
    slowest = std::max(slowest, ns);
  }
  return {total / static_cast<double>(points.size()), slowest};
}

template <typename T>
void ZoneAt(benchmark::State& state, const T& boundaries, const std::vector<LatLon>& points) {
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = points[i++ % points.size()];
    auto zone = boundaries.ZoneAt(p[0], p[1]);
    benchmark::DoNotOptimize(zone);
  }
}

struct OffsetCase {
  std::string Zone;
  std::vector<std::int64_t> UnixSeconds;
};

/// 200 zones of the machine's tz database × 500 instants from 1900 to 2100 = 100 000 pairs.
struct OffsetData {
  std::optional<registry::TimeZoneData> Data;
  std::vector<OffsetCase> Cases;
};

const OffsetData& Offsets() {
  static const OffsetData data = [] {
    OffsetData out;
    const auto built = registry::TzBundle::FromZoneinfo("/usr/share/zoneinfo");
    std::istringstream bundle(built.Bytes);
    std::istringstream boundaries(registry::BoundaryWriter::Write("bench", 1, {}));
    out.Data.emplace(TimeZoneBoundaries::Read(boundaries), registry::TzDatabase::Read(bundle));
    std::vector<std::string> ids;
    {
      std::istringstream again(built.Bytes);
      ids = registry::TzDatabase::Read(again).Ids();
    }
    std::mt19937_64 random(7);
    std::shuffle(ids.begin(), ids.end(), random);
    ids.resize(std::min<std::size_t>(ids.size(), 200));
    std::uniform_int_distribution<std::int64_t> instant(-2'208'988'800, 4'102'444'800);
    for (const std::string& id : ids) {
      OffsetCase c{id, {}};
      for (int k = 0; k < 100'000 / 200; ++k) c.UnixSeconds.push_back(instant(random));
      out.Cases.push_back(std::move(c));
    }
    return out;
  }();
  return data;
}

void OffsetOurs(benchmark::State& state) {
  const auto& offsets = Offsets();
  for (auto _ : state) {
    for (const auto& c : offsets.Cases) {
      for (const std::int64_t t : c.UnixSeconds) {
        auto offset = offsets.Data->Offset(
            c.Zone,
            DateTimeOffset{DateTimeOffset::UnixEpochTicks + t * DateTimeOffset::TicksPerSecond, 0});
        benchmark::DoNotOptimize(offset);
      }
    }
  }
}

void OffsetGlibc(benchmark::State& state) {
  const auto& offsets = Offsets();
  for (auto _ : state) {
    for (const auto& c : offsets.Cases) {
      state.PauseTiming();
      ::setenv("TZ", c.Zone.c_str(), 1);
      ::tzset();
      state.ResumeTiming();
      for (const std::int64_t t : c.UnixSeconds) {
        const std::time_t time = static_cast<std::time_t>(t);
        std::tm local{};
        ::localtime_r(&time, &local);
        benchmark::DoNotOptimize(local);
      }
    }
  }
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  Set();
  const auto [ourLoad, ourBytes] =
      Load(ours, [](std::istream& file) { return TimeZoneBoundaries::Read(file); });
  const auto [baseLoad, baseBytes] =
      Load(baseline, [](std::istream& file) { return BaselineBoundaries::Read(file); });
  const double vertices = static_cast<double>(ours->VertexCount());
  std::printf("boundaries: %zu zones, %zu polygons, %.0f points (%zu file bytes)\n",
              ours->Zones().size(), ours->PolygonCount(), vertices, Set().File.size());
  std::printf("load: %.3f s (baseline %.3f s)\n", ourLoad, baseLoad);
  std::printf("resident bytes per point: %.1f, held %.1f (baseline %.1f)\n", ourBytes / vertices,
              static_cast<double>(ours->MemoryBytes()) / vertices, baseBytes / vertices);
  Set().Borders = NearVertices(*ours);
  // Land points are those where some zone answers.
  std::erase_if(Set().Land, [](const LatLon& p) { return !baseline->ZoneAt(p[0], p[1]); });
  Set().Land.resize(std::min<std::size_t>(Set().Land.size(), 100'000));
  const std::array<const std::vector<LatLon>*, 3> all{&Uniform(), &Set().Land, &Set().Borders};
  const std::array<const char*, 3> names{"uniform", "land", "borders"};
  for (std::size_t k = 0; k < all.size(); ++k) {
    const auto [mean, slowest] = ColdPass(*all[k]);
    std::printf("first lookups on a set just loaded, %s: %.0f ns a point, slowest %.0f us\n",
                names[k], mean, slowest / 1000);
  }
  // The two sides must agree, or the comparison means nothing.
  const std::size_t residentBefore = ResidentBytes();
  std::size_t disagreements = 0, checked = 0;
  for (const std::vector<LatLon>* points : all) {
    for (const LatLon& p : *points) {
      ++checked;
      disagreements += ours->ZoneAt(p[0], p[1]) != baseline->ZoneAt(p[0], p[1]);
    }
  }
  std::printf("ZoneAt and the baseline disagree on %zu of %zu points\n", disagreements, checked);
  std::printf("once these lookups built what they need: resident bytes per point %.1f, held %.1f\n",
              (ourBytes + static_cast<double>(ResidentBytes()) - residentBefore) / vertices,
              static_cast<double>(ours->MemoryBytes()) / vertices);
  benchmark::RegisterBenchmark("zone_at/uniform/ours",
                               [](benchmark::State& s) { ZoneAt(s, *ours, Uniform()); });
  benchmark::RegisterBenchmark("zone_at/uniform/baseline",
                               [](benchmark::State& s) { ZoneAt(s, *baseline, Uniform()); });
  benchmark::RegisterBenchmark("zone_at/land/ours",
                               [](benchmark::State& s) { ZoneAt(s, *ours, Set().Land); });
  benchmark::RegisterBenchmark("zone_at/land/baseline",
                               [](benchmark::State& s) { ZoneAt(s, *baseline, Set().Land); });
  benchmark::RegisterBenchmark("zone_at/borders/ours",
                               [](benchmark::State& s) { ZoneAt(s, *ours, Set().Borders); });
  benchmark::RegisterBenchmark("zone_at/borders/baseline",
                               [](benchmark::State& s) { ZoneAt(s, *baseline, Set().Borders); });
  benchmark::RegisterBenchmark("offset/ours", OffsetOurs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("offset/glibc", OffsetGlibc)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("ZoneAt speed-up over the baseline: uniform %.1f, land %.1f, borders %.1f\n",
              reporter.Ratio("zone_at/uniform/baseline", "zone_at/uniform/ours"),
              reporter.Ratio("zone_at/land/baseline", "zone_at/land/ours"),
              reporter.Ratio("zone_at/borders/baseline", "zone_at/borders/ours"));
  std::printf("Offset ratio (ours / glibc): %.2f\n", reporter.Ratio("offset/ours", "offset/glibc"));
  benchmark::Shutdown();
  return disagreements == 0 ? 0 : 1;
}
