// Time-zone lookups against their references, side by side in one run:
// - ZoneAt on a generated boundary set of 400 zones and about 1 000 000 vertices for 100 000
//   random points, against a plain scan that ray-casts every polygon whose bounding box holds the
//   point (goal: the grid at least 20 times faster);
// - TimeZoneData::Offset for 100 000 (zone, instant) pairs, against glibc's localtime_r with TZ
//   set to the same zone (goal: ratio at most 1). TZ is set once per zone, outside the timing.
// Prints "ZoneAt speed-up (plain scan / grid): x" and "Offset ratio (ours / glibc): x" after the
// table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

namespace aislewing::bench {

using registry::BoundaryShape;
using registry::TimeZoneBoundaries;

constexpr int Columns = 20;
constexpr int Rows = 20;
constexpr int PointsPerEdge = 625;  // 4 edges × 625 × 400 tiles = 1 000 000 vertices

double BoundaryLon(int column) {
  return -180.0 + 360.0 * column / Columns;
}
double BoundaryLat(int row) {
  return -90.0 + 180.0 * row / Rows;
}

/// A border's sideways wander at fraction f of its length: broad meanders with finer detail on top,
/// zero at both ends so that tile corners meet.
double Wander(double f, int seed) {
  const double pi = std::numbers::pi;
  return 0.6 * std::sin(pi * 2 * f + seed) * std::sin(pi * f) +
         0.12 * std::sin(pi * 14 * f + 2 * seed) * std::sin(pi * f) + 0.03 * std::sin(pi * 90 * f);
}

/// The border between tile columns, as a longitude at a latitude, and between tile rows, as a
/// latitude at a longitude. Neighbours compute the same points, so the tiles cover the world
/// without gaps; the world's edges are straight.
double ColumnBorder(int column, double lat) {
  if (column == 0 || column == Columns) return BoundaryLon(column);
  const double rowHeight = 180.0 / Rows;
  const double f = std::fmod(lat + 90, rowHeight) / rowHeight;
  const int row = static_cast<int>((lat + 90) / rowHeight);
  return BoundaryLon(column) + Wander(f, column * 31 + row);
}
double RowBorder(int row, double lon) {
  if (row == 0 || row == Rows) return BoundaryLat(row);
  const double columnWidth = 360.0 / Columns;
  const double f = std::fmod(lon + 180, columnWidth) / columnWidth;
  const int column = static_cast<int>((lon + 180) / columnWidth);
  return BoundaryLat(row) + 0.5 * Wander(f, row * 17 + column);
}

std::vector<BoundaryShape> Tiles() {
  std::vector<BoundaryShape> shapes;
  for (int r = 0; r < Rows; ++r) {
    for (int c = 0; c < Columns; ++c) {
      std::vector<std::pair<double, double>> ring;
      const double west = BoundaryLon(c), east = BoundaryLon(c + 1);
      const double south = BoundaryLat(r), north = BoundaryLat(r + 1);
      for (int k = 0; k < PointsPerEdge; ++k) {
        const double lon = west + (east - west) * k / PointsPerEdge;
        ring.emplace_back(lon, RowBorder(r, lon));
      }
      for (int k = 0; k < PointsPerEdge; ++k) {
        const double lat = south + (north - south) * k / PointsPerEdge;
        ring.emplace_back(ColumnBorder(c + 1, lat), lat);
      }
      for (int k = 0; k < PointsPerEdge; ++k) {
        const double lon = east - (east - west) * k / PointsPerEdge;
        ring.emplace_back(lon, RowBorder(r + 1, lon));
      }
      for (int k = 0; k < PointsPerEdge; ++k) {
        const double lat = north - (north - south) * k / PointsPerEdge;
        ring.emplace_back(ColumnBorder(c, lat), lat);
      }
      shapes.push_back({"Tile/R" + std::to_string(r) + "C" + std::to_string(c), {ring}});
    }
  }
  return shapes;
}

const TimeZoneBoundaries& Boundaries() {
  static const TimeZoneBoundaries boundaries = [] {
    std::istringstream file(registry::BoundaryWriter::Write("bench", 100000, Tiles()));
    return TimeZoneBoundaries::Read(file);
  }();
  return boundaries;
}

const std::vector<std::array<double, 2>>& Points() {
  static const std::vector<std::array<double, 2>> points = [] {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> lat(-89.9, 89.9), lon(-180, 180);
    std::vector<std::array<double, 2>> out(100'000);
    for (auto& p : out) p = {lat(random), lon(random)};
    return out;
  }();
  return points;
}

/// The reference: every polygon in file order, bounding box then ring test; the same clamping and
/// probing around the point as ZoneAt.
std::optional<std::string> PlainZoneAt(const TimeZoneBoundaries& b, double lat, double lon) {
  const auto at = [&b](double la, double lo) -> std::optional<std::int32_t> {
    const double x = lo * b.Scale(), y = la * b.Scale();
    for (const auto& p : b.Polygons()) {
      if (x >= p.MinX && x <= p.MaxX && y >= p.MinY && y <= p.MaxY && p.Contains(x, y)) {
        return p.Zone;
      }
    }
    return std::nullopt;
  };
  if (std::isnan(lat) || std::isnan(lon)) return std::nullopt;
  lat = std::clamp(lat, -90.0, 90.0);
  lon = TimeZoneBoundaries::NormalizeLongitude(lon);
  auto zone = at(lat, lon);
  static constexpr int Steps[8][2] = {{1, 0}, {-1, 0}, {0, 1},  {0, -1},
                                      {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
  for (const double d : {0.003, 0.006}) {
    for (const auto& s : Steps) {
      if (zone) break;
      zone = at(std::clamp(lat + s[0] * d, -90.0, 90.0),
                TimeZoneBoundaries::NormalizeLongitude(lon + s[1] * d));
    }
  }
  if (!zone) return std::nullopt;
  return b.Zones()[*zone];
}

void ZoneAtGrid(benchmark::State& state) {
  const auto& b = Boundaries();
  const auto& points = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = points[i++ % points.size()];
    auto zone = b.ZoneAt(p[0], p[1]);
    benchmark::DoNotOptimize(zone);
  }
}

void ZoneAtPlainScan(benchmark::State& state) {
  const auto& b = Boundaries();
  const auto& points = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = points[i++ % points.size()];
    auto zone = PlainZoneAt(b, p[0], p[1]);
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
  std::size_t vertices = 0;
  for (const auto& p : Boundaries().Polygons()) {
    for (const auto& ring : p.Rings) vertices += ring.size() / 2;
  }
  std::printf("boundaries: %zu zones, %zu polygons, %zu vertices\n", Boundaries().Zones().size(),
              Boundaries().Polygons().size(), vertices);
  // The two sides must agree, or the comparison means nothing.
  std::size_t disagreements = 0;
  for (std::size_t i = 0; i < 10'000; ++i) {
    const auto& p = Points()[i];
    disagreements += Boundaries().ZoneAt(p[0], p[1]) != PlainZoneAt(Boundaries(), p[0], p[1]);
  }
  std::printf("grid and plain scan disagree on %zu of 10000 points\n", disagreements);
  benchmark::RegisterBenchmark("zone_at/grid", ZoneAtGrid);
  benchmark::RegisterBenchmark("zone_at/plain_scan", ZoneAtPlainScan);
  benchmark::RegisterBenchmark("offset/ours", OffsetOurs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("offset/glibc", OffsetGlibc)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("ZoneAt speed-up (plain scan / grid): %.1f\n",
              reporter.Ratio("zone_at/plain_scan", "zone_at/grid"));
  std::printf("Offset ratio (ours / glibc): %.2f\n", reporter.Ratio("offset/ours", "offset/glibc"));
  benchmark::Shutdown();
  return 0;
}
