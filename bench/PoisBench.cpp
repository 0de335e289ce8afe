// Places along a route, side by side in one run:
// - 10 000 Near queries (50 km, with the caller's distance filter) at points of a 10 000 km route
//   over 100 000 places within 300 km of it, against a plain scan of every place with the same
//   filter (goal: the grid at least 20 times faster); both must find the same places;
// - PoiPicker::Choose over the same 100 000 places on a 12.8-hour timeline (goal: at most 1 s).
// Prints "Near speed-up (plain scan / grid): x", whether the two sides agree, and the time of one
// Choose after the table.
// Before the table: the peak resident growth of reading one 32 MiB knowledge-base answer in each
// of the worst row shapes, against the answer's size (goal: at most 4 times the answer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "RouteBenchData.hpp"
#include "pois/PoiDatabase.hpp"
#include "pois/PoiPicker.hpp"
#include "pois/RouteTimeline.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "sim/Geo.hpp"

namespace aislewing::bench {

using pois::Poi;
using pois::PoiDatabase;
using pois::PoiPicker;
using pois::RouteTimeline;
using sim::Geo;
using sim::LatLon;

constexpr std::size_t Places = 100'000;
constexpr std::size_t Queries = 10'000;
constexpr double QueryKm = 50;
constexpr double CorridorKm = 300;
constexpr double FlightSeconds = 12.8 * 3600;

constexpr double RouteKm = RouteBenchData::RouteKm;
const auto& Route = RouteBenchData::Route;
const auto& Along = RouteBenchData::Along;

struct Corridor {
  std::vector<Poi> Places;
  std::vector<PoiPicker::Entry> Entries;  // ordered by along-route km, as the service passes them
};

const Corridor& TheCorridor() {
  static const Corridor corridor = [] {
    static constexpr std::array<const char*, 8> Types = {"city",     "castle", "lake",   "airport",
                                                         "mountain", "river",  "museum", "capital"};
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> along(0, RouteKm);
    std::uniform_real_distribution<double> offset(-CorridorKm, CorridorKm);
    std::lognormal_distribution<double> fame(3, 1.5);
    std::vector<std::pair<double, double>> where;
    Corridor c;
    c.Places.reserve(Places);
    for (std::size_t i = 0; i < Places; ++i) {
      const double km = along(random);
      const double side = offset(random);
      const auto [point, bearing] = Along(km);
      const LatLon at = Geo::Destination(point.Lat, point.Lon, bearing + 90, side);
      Poi poi;
      poi.Id = std::string("Q").append(std::to_string(i + 1));
      poi.Type = Types[i % Types.size()];
      poi.Lat = at.Lat;
      poi.Lon = Geo::Normalize180(at.Lon);
      poi.Sitelinks = static_cast<std::int32_t>(std::min(500.0, fame(random)));
      c.Places.push_back(std::move(poi));
      where.emplace_back(km, side);
    }
    std::vector<std::size_t> order(Places);
    for (std::size_t i = 0; i < Places; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return where[a].first < where[b].first; });
    for (std::size_t i : order)
      c.Entries.push_back({&c.Places[i], where[i].first, where[i].second});
    return c;
  }();
  return corridor;
}

const PoiDatabase& Database() {
  static const PoiDatabase database(TheCorridor().Places);
  return database;
}

const std::vector<LatLon>& QueryPoints() {
  static const std::vector<LatLon> points = [] {
    std::vector<LatLon> out;
    for (std::size_t i = 0; i < Queries; ++i) {
      out.push_back(Along(RouteKm * static_cast<double>(i) / Queries).first);
    }
    return out;
  }();
  return points;
}

// What each side found: the number of hits and a sum of their ids' addresses, to compare sides.
struct Found {
  std::size_t Hits = 0;
  std::uintptr_t Sum = 0;
  friend bool operator==(const Found&, const Found&) = default;
};
Found gridFound;
Found scanFound;

void NearGrid(benchmark::State& state) {
  const PoiDatabase& database = Database();
  for (auto _ : state) {
    Found found;
    for (const LatLon& q : QueryPoints()) {
      database.Near(q.Lat, q.Lon, QueryKm, [&](const Poi& poi) {
        if (Geo::DistanceKm(q.Lat, q.Lon, poi.Lat, poi.Lon) <= QueryKm) {
          ++found.Hits;
          found.Sum += reinterpret_cast<std::uintptr_t>(&poi);
        }
        return true;
      });
    }
    gridFound = found;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Queries));
}

void NearPlainScan(benchmark::State& state) {
  const auto& all = Database().All();
  for (auto _ : state) {
    Found found;
    for (const LatLon& q : QueryPoints()) {
      for (const Poi& poi : all) {
        if (Geo::DistanceKm(q.Lat, q.Lon, poi.Lat, poi.Lon) <= QueryKm) {
          ++found.Hits;
          found.Sum += reinterpret_cast<std::uintptr_t>(&poi);
        }
      }
    }
    scanFound = found;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Queries));
}

std::size_t picks = 0;
double filled = 0;

void Choose(benchmark::State& state) {
  const RouteTimeline timeline = RouteTimeline::Build(Route(), std::nullopt, FlightSeconds);
  for (auto _ : state) {
    const auto result = PoiPicker::Choose(TheCorridor().Entries, timeline);
    picks = result.Picks->size();
    filled = result.Filled;
    benchmark::DoNotOptimize(result);
  }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::size_t StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// An answer of about `bytes` whose bindings all are `row`.
std::string AnswerOf(const std::string& row, std::size_t bytes) {
  std::string body = R"({"head":{"vars":[]},"results":{"bindings":[)";
  body.reserve(bytes + row.size() + 8);
  body += row;
  while (body.size() + row.size() + 4 < bytes) {
    body += ',';
    body += row;
  }
  body += "]}}";
  return body;
}

void AnswerMemory() {
  std::string many;
  for (char c = 'a'; c < 'a' + 16; ++c) {
    many +=
        std::string(many.empty() ? "" : ",") + "\"" + std::string(16, c) + "\":{\"value\":\"\"}";
  }
  const std::pair<const char*, std::string> shapes[] = {
      {"empty rows", "{}"},
      {"one short value", R"({"a":{"value":""}})"},
      {"16 values, 16-letter names", "{" + many + "}"},
      {"one long value", R"({"a":{"value":")" + std::string(200, 'x') + "\"}}"},
      {"one row of one 32 MiB value",
       R"({"a":{"value":")" + std::string(32 * 1024 * 1024 - 64, 'x') + "\"}}"},
  };
  constexpr std::size_t AnswerBytes = 32 * 1024 * 1024;
  double worst = 0;
  for (const auto& [name, row] : shapes) {
    const std::string body = AnswerOf(row, AnswerBytes);
    // Resets the peak to the present size (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = StatusKib("VmRSS");
    std::size_t rows = 0;
    {
      const auto read = pois::WikimediaPoiSource::ReadRows(body);
      rows = read.size();
    }
    const std::size_t peak = StatusKib("VmHWM");
    const double growth = static_cast<double>(peak > before ? peak - before : 0) * 1024;
    const double ratio = growth / static_cast<double>(body.size());
    worst = std::max(worst, ratio);
    std::printf("answer of %.1f MiB, %s: %zu rows kept, peak growth %.1f MiB (%.2f x the answer)\n",
                static_cast<double>(body.size()) / (1024 * 1024), name, rows,
                growth / (1024 * 1024), ratio);
  }
  std::printf("Answer peak growth, worst shape / answer size: %.2f (goal: at most 4)\n", worst);
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  AnswerMemory();
  std::printf("route: %zu points, %zu places, %zu queries\n", Route().size(),
              TheCorridor().Places.size(), QueryPoints().size());
  benchmark::RegisterBenchmark("near/grid", NearGrid)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("near/plain_scan", NearPlainScan)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("picker/choose", Choose)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("grid and plain scan found %zu and %zu places (%s)\n", gridFound.Hits, scanFound.Hits,
              gridFound == scanFound ? "the same" : "DIFFERENT");
  std::printf("Near speed-up (plain scan / grid): %.1f\n",
              reporter.Ratio("near/plain_scan", "near/grid"));
  std::printf("Choose: %.3f s per call, %zu picks, filled %.3f\n",
              reporter.Seconds("picker/choose"), picks, filled);
  benchmark::Shutdown();
  return 0;
}
