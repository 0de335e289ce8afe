// Time-zone lookups against their references, side by side in one run:
// - ZoneAt on a generated boundary set shaped like the real one (about 420 zones on five
//   continents with detailed borders and coasts, 55 000 polygons with the islands, 8 million
//   points, wide oceans), for uniform random points and for points on land, against the lookup as
//   it stood before the compact index (timezones/BaselineBoundaries, goals: at least 5 times
//   faster on uniform points, 1.5 times on land), with the load time and the resident bytes per
//   point of each (goal: at most 12 bytes a point, load at most 0.5 s);
// - TimeZoneData::Offset for 100 000 (zone, instant) pairs, against glibc's localtime_r with TZ
//   set to the same zone (goal: ratio at most 1). TZ is set once per zone, outside the timing.
// Before timing, both lookups answer the same points and must agree on every one.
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
#include "registry/BoundaryWriter.hpp"
#include "registry/TimeZoneData.hpp"
#include "registry/TzBundle.hpp"
#include "timezones/BaselineBoundaries.hpp"

namespace aislewing::bench {

using registry::BoundaryShape;
using registry::TimeZoneBoundaries;
using LatLon = std::array<double, 2>;

/// A continent: a box of degrees cut into columns × rows zone tiles.
struct Continent {
  double West, South, East, North;
  int Columns, Rows;
};

constexpr std::array<Continent, 5> Continents{{
    {-130, 15, -60, 65, 9, 6},  // 54 zones
    {-80, -55, -35, 10, 6, 8},  // 48
    {-15, -35, 50, 70, 9, 14},  // 126
    {55, 5, 145, 70, 14, 11},   // 154
    {113, -40, 153, -12, 7, 5}  // 35
}};
constexpr int PointsPerSide = 3500;
constexpr int IslandCount = 54'600;
constexpr std::int32_t Scale = 10000;

/// A border's sideways wander at fraction f of its length, in units of the tile size: broad
/// meanders with finer and finer detail on top, zero at both ends so that tile corners meet.
double Wander(double f, int seed) {
  const double pi = std::numbers::pi;
  const double ends = std::sin(pi * f);
  return ends *
         (0.05 * std::sin(pi * 2 * f + seed) + 0.015 * std::sin(pi * 14 * f + 2 * seed) +
          0.004 * std::sin(pi * 120 * f + 3 * seed) + 0.0015 * std::sin(pi * 900 * f + 5 * seed));
}

double TileWidth(const Continent& k) {
  return (k.East - k.West) / k.Columns;
}
double TileHeight(const Continent& k) {
  return (k.North - k.South) / k.Rows;
}
/// The scale of a border's wander, and how far borders stray from the tile lattice at most.
double TileSize(const Continent& k) {
  return std::min(TileWidth(k), TileHeight(k));
}
double Amplitude(const Continent& k) {
  return 0.071 * TileSize(k);
}

/// The border between tile columns as a longitude at a latitude, and between tile rows as a
/// latitude at a longitude. Neighbours compute the same points, so tiles share their borders; the
/// outermost borders are the coast.
double ColumnBorder(const Continent& k, int kIndex, int column, double lat) {
  const double f = std::clamp((lat - k.South) / TileHeight(k), 0.0, k.Rows * 1.0);
  const int row = std::min(static_cast<int>(f), k.Rows - 1);
  return k.West + column * TileWidth(k) +
         TileSize(k) * Wander(f - row, kIndex * 1000 + column * 31 + row);
}
double RowBorder(const Continent& k, int kIndex, int row, double lon) {
  const double f = std::clamp((lon - k.West) / TileWidth(k), 0.0, k.Columns * 1.0);
  const int column = std::min(static_cast<int>(f), k.Columns - 1);
  return k.South + row * TileHeight(k) +
         TileSize(k) * Wander(f - column, kIndex * 1000 + 500 + row * 17 + column);
}

struct RealShapedSet {
  std::string File;
  /// Points inside tiles, clear of their wandering borders.
  std::vector<LatLon> Land;
  /// Points along the borders and coasts, where the ring test and the probes do their work.
  std::vector<LatLon> Borders;
};

RealShapedSet Generate() {
  RealShapedSet set;
  std::vector<BoundaryShape> shapes;
  std::mt19937_64 random(1234);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int ki = 0; ki < static_cast<int>(Continents.size()); ++ki) {
    const Continent& k = Continents[ki];
    for (int r = 0; r < k.Rows; ++r) {
      for (int c = 0; c < k.Columns; ++c) {
        const double west = k.West + c * TileWidth(k), east = west + TileWidth(k);
        const double south = k.South + r * TileHeight(k), north = south + TileHeight(k);
        std::vector<std::pair<double, double>> ring;
        for (int i = 0; i < PointsPerSide; ++i) {
          const double lon = west + (east - west) * i / PointsPerSide;
          ring.emplace_back(lon, RowBorder(k, ki, r, lon));
        }
        for (int i = 0; i < PointsPerSide; ++i) {
          const double lat = south + (north - south) * i / PointsPerSide;
          ring.emplace_back(ColumnBorder(k, ki, c + 1, lat), lat);
        }
        for (int i = 0; i < PointsPerSide; ++i) {
          const double lon = east - (east - west) * i / PointsPerSide;
          ring.emplace_back(lon, RowBorder(k, ki, r + 1, lon));
        }
        for (int i = 0; i < PointsPerSide; ++i) {
          const double lat = north - (north - south) * i / PointsPerSide;
          ring.emplace_back(ColumnBorder(k, ki, c, lat), lat);
        }
        for (int i = 0; i < 40; ++i) {
          const auto& [lon, lat] = ring[static_cast<std::size_t>(unit(random) * ring.size())];
          set.Borders.push_back(
              {lat + 0.02 * (unit(random) - 0.5), lon + 0.02 * (unit(random) - 0.5)});
        }
        shapes.push_back(
            {"Zone/K" + std::to_string(ki) + "R" + std::to_string(r) + "C" + std::to_string(c),
             {std::move(ring)}});
      }
    }
  }
  const std::size_t tiles = shapes.size();
  // Islands off the coasts, each in the zone of the tile nearest to it.
  for (int i = 0; i < IslandCount; ++i) {
    const std::size_t ki = static_cast<std::size_t>(unit(random) * Continents.size());
    const Continent& k = Continents[ki];
    const double offshore = Amplitude(k) + 0.05 + 3 * unit(random) * unit(random);
    const int side = static_cast<int>(unit(random) * 4);
    const double along = unit(random);
    double lat = 0, lon = 0;
    if (side < 2) {
      lon = k.West + along * (k.East - k.West);
      lat = side == 0 ? k.South - offshore : k.North + offshore;
    } else {
      lat = k.South + along * (k.North - k.South);
      lon = side == 2 ? k.West - offshore : k.East + offshore;
    }
    const int column =
        std::clamp(static_cast<int>((lon - k.West) / TileWidth(k)), 0, k.Columns - 1);
    const int row = std::clamp(static_cast<int>((lat - k.South) / TileHeight(k)), 0, k.Rows - 1);
    std::size_t tile = 0;
    for (std::size_t before = 0; before < ki; ++before) {
      tile += static_cast<std::size_t>(Continents[before].Columns * Continents[before].Rows);
    }
    tile += static_cast<std::size_t>(row * k.Columns + column);
    const double radius = 0.01 + 0.12 * unit(random) * unit(random);
    const int points = 16 + static_cast<int>(48 * unit(random));
    std::vector<std::pair<double, double>> ring;
    for (int p = 0; p < points; ++p) {
      const double angle = 2 * std::numbers::pi * p / points;
      const double r = radius * (0.6 + 0.4 * unit(random));
      ring.emplace_back(lon + r * std::cos(angle), lat + r * std::sin(angle));
    }
    if (i % 8 == 0) set.Borders.push_back({lat + radius * 0.9, lon});
    shapes.push_back({shapes[tile % tiles].Zone, {std::move(ring)}});
  }
  for (int i = 0; i < 100'000; ++i) {
    const Continent& k = Continents[static_cast<std::size_t>(unit(random) * Continents.size())];
    const double margin = 1.2 * Amplitude(k);
    const double column = std::floor(unit(random) * k.Columns);
    const double row = std::floor(unit(random) * k.Rows);
    set.Land.push_back(
        {k.South + row * TileHeight(k) + margin + unit(random) * (TileHeight(k) - 2 * margin),
         k.West + column * TileWidth(k) + margin + unit(random) * (TileWidth(k) - 2 * margin)});
  }
  set.File = registry::BoundaryWriter::Write("bench", Scale, shapes);
  return set;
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
/// resident bytes the kept one added.
template <typename T, typename Read>
std::pair<double, double> Load(std::optional<T>& into, Read read) {
  double best = 1e9;
  std::size_t added = 0;
  for (int i = 0; i < 3; ++i) {
    into.reset();
    ::malloc_trim(0);
    // The file's copy in the stream is the input, not the loaded set: it is made before the
    // resident size is taken.
    std::istringstream file(Set().File);
    const std::size_t before = ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    into.emplace(read(file));
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ::malloc_trim(0);
    added = ResidentBytes() - before;
  }
  return {best, static_cast<double>(added)};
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
  // The two sides must agree, or the comparison means nothing.
  std::size_t disagreements = 0, checked = 0;
  const std::array<const std::vector<LatLon>*, 3> all{&Uniform(), &Set().Land, &Set().Borders};
  for (const std::vector<LatLon>* points : all) {
    for (const LatLon& p : *points) {
      ++checked;
      disagreements += ours->ZoneAt(p[0], p[1]) != baseline->ZoneAt(p[0], p[1]);
    }
  }
  std::printf("ZoneAt and the baseline disagree on %zu of %zu points\n", disagreements, checked);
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
