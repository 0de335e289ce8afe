// The corridor build's two heavy steps, on generated data (seeded):
// - reading a 20 MB SPARQL JSON answer shaped like the place query's (item, cls, sl, c per row)
//   into rows with WikimediaPoiSource::ReadRows, against boost::json::parse of the same bytes
//   (goal: at most 1.5 times the plain parse), and the peak resident growth of each read (goal:
//   the rows' read at most 3 times the body);
// - PoiService::CorridorHits plus PoiPicker::Choose over 100 000 places within reach of a
//   10 000 km route, 200 km wide (goal: at most 2 s together).
// Prints after the table the ratio (medians of three runs), the first read of the process, the
// resident growths and the time of one corridor.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "RouteBenchData.hpp"
#include "pois/PoiDatabase.hpp"
#include "pois/PoiPicker.hpp"
#include "pois/PoiService.hpp"
#include "pois/RouteTimeline.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "sim/Geo.hpp"

namespace aislewing::bench {

using pois::Poi;
using pois::PoiDatabase;
using pois::PoiPicker;
using pois::PoiService;
using pois::RouteTimeline;
using pois::WikimediaPoiSource;
using sim::Geo;
using sim::LatLon;

constexpr std::size_t BodyBytes = 20 * 1024 * 1024;
constexpr std::size_t Places = 100'000;
/// The widest corridor the service builds (high cruise).
constexpr double WidthKm = 200;
/// Places are spread a little past the corridor, as the candidate query reaches beyond it.
constexpr double SpreadKm = 230;
constexpr double FlightSeconds = 12.8 * 3600;

/// A SPARQL JSON answer of the place query: the classes the source sorts by, sitelink counts
/// and WKT points as the endpoint writes them, several rows per item as the class union gives.
const std::string& Body() {
  static const std::string body = [] {
    static constexpr std::array<const char*, 8> Classes = {
        "Q486972", "Q23397", "Q8502", "Q1248784", "Q4022", "Q23413", "Q33506", "Q9259"};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> lat(-60, 70);
    std::uniform_real_distribution<double> lon(-180, 180);
    std::lognormal_distribution<double> fame(3, 1.5);
    std::uniform_int_distribution<int> extraClasses(0, 2);
    std::string out;
    out.reserve(BodyBytes + 4096);
    out += R"({"head":{"vars":["item","cls","sl","c"]},"results":{"bindings":[)";
    bool first = true;
    for (std::size_t item = 1; out.size() < BodyBytes; ++item) {
      const std::string id = std::string("Q").append(std::to_string(item * 37 + 11));
      const std::string sl = std::to_string(static_cast<int>(std::min(900.0, fame(random))));
      char point[64];
      std::snprintf(point, sizeof point, "Point(%.6f %.6f)", lon(random), lat(random));
      const int rows = 1 + extraClasses(random);
      for (int r = 0; r < rows; ++r) {
        if (!first) out += ',';
        first = false;
        out += R"({"item":{"type":"uri","value":"http://www.wikidata.org/entity/)";
        out += id;
        out += R"("},"cls":{"type":"uri","value":"http://www.wikidata.org/entity/)";
        out += Classes[(item + static_cast<std::size_t>(r)) % Classes.size()];
        out += R"("},"sl":{"datatype":"http://www.w3.org/2001/XMLSchema#integer","type":"literal","value":")";
        out += sl;
        out += R"("},"c":{"datatype":"http://www.opengis.net/ont/geosparql#wktLiteral","type":"literal","value":")";
        out += point;
        out += R"("}})";
      }
    }
    out += "]}}";
    return out;
  }();
  return body;
}

const auto& Route = RouteBenchData::Route;

const PoiDatabase& Database() {
  static const PoiDatabase database = [] {
    static constexpr std::array<const char*, 8> Types = {"city",     "castle", "lake",   "airport",
                                                         "mountain", "river",  "museum", "capital"};
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> along(0, RouteBenchData::RouteKm);
    std::uniform_real_distribution<double> offset(-SpreadKm, SpreadKm);
    std::lognormal_distribution<double> fame(3, 1.5);
    std::vector<Poi> places;
    places.reserve(Places);
    for (std::size_t i = 0; i < Places; ++i) {
      const auto [point, bearing] = RouteBenchData::Along(along(random));
      const LatLon at = Geo::Destination(point.Lat, point.Lon, bearing + 90, offset(random));
      Poi poi;
      poi.Id = std::string("Q").append(std::to_string(i + 1));
      poi.Type = Types[i % Types.size()];
      poi.Lat = at.Lat;
      poi.Lon = Geo::Normalize180(at.Lon);
      poi.Sitelinks = static_cast<std::int32_t>(std::min(500.0, fame(random)));
      places.push_back(std::move(poi));
    }
    return PoiDatabase(std::move(places));
  }();
  return database;
}

const RouteTimeline& Timeline() {
  static const RouteTimeline timeline = RouteTimeline::Build(Route(), std::nullopt, FlightSeconds);
  return timeline;
}

std::size_t rowCount = 0;

void ReadRows(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = WikimediaPoiSource::ReadRows(Body());
    rowCount = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Body().size()));
}

void BoostJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = boost::json::parse(Body());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Body().size()));
}

struct CorridorFigures {
  std::size_t Hits = 0;
  std::size_t Picks = 0;
  double Filled = 0;
};
CorridorFigures corridorFigures;

/// What the service's build does before it asks for details: the hits, then the picker over them.
PoiPicker::Result HitsAndChoose(std::size_t& hitCount) {
  const auto hits = PoiService::CorridorHits(Database(), Route(), WidthKm);
  std::vector<PoiPicker::Entry> entries;
  entries.reserve(hits.size());
  for (const auto& hit : hits) entries.push_back({hit.Place, hit.AlongKm, hit.OffsetKm});
  hitCount = hits.size();
  return PoiPicker::Choose(entries, Timeline());
}

void Corridor(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t hits = 0;
    const auto result = HitsAndChoose(hits);
    corridorFigures = {hits, result.Picks->size(), result.Filled};
    benchmark::DoNotOptimize(result);
  }
}

void Hits(benchmark::State& state) {
  for (auto _ : state) {
    auto hits = PoiService::CorridorHits(Database(), Route(), WidthKm);
    benchmark::DoNotOptimize(hits);
  }
}

struct Growth {
  /// Resident growth at the peak of the read, KiB; negative when the kernel refuses the reset of
  /// its peak (unknown).
  double PeakKb = -1;
  /// Resident growth while the result is alive, after the read, KiB.
  double HeldKb = 0;
};

/// The resident growth of `read`: freed heap is handed back first, so that pages an earlier read
/// left behind do not hide this one's, and the kernel's peak is reset so an earlier, larger peak
/// does not either.
template <typename Read>
Growth GrowthOf(Read read) {
  malloc_trim(0);
  Growth growth;
  bool peakReset = false;
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    peakReset = static_cast<bool>(reset);
  }
  const double before = StatusKb("VmRSS");
  {
    auto result = read();
    benchmark::DoNotOptimize(result);
    // What the read freed on the way (its parse tree) is no longer part of the result.
    malloc_trim(0);
    growth.HeldKb = StatusKb("VmRSS") - before;
  }
  if (peakReset) growth.PeakKb = StatusKb("VmHWM") - before;
  return growth;
}

void PrintGrowth(const char* name, const Growth& growth, double bodyKb) {
  std::printf("Resident growth, %s: peak ", name);
  if (growth.PeakKb < 0) {
    std::printf("unknown (peak reset refused)");
  } else {
    std::printf("%.1f MiB (%.2f x the body)", growth.PeakKb / 1024, growth.PeakKb / bodyKb);
  }
  std::printf(", result held %.1f MiB (%.2f x the body)\n", growth.HeldKb / 1024,
              growth.HeldKb / bodyKb);
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  const double bodyKb = static_cast<double>(Body().size()) / 1024;
  std::printf("answer: %.1f MiB; route: %zu points, %zu places, corridor %.0f km wide\n",
              bodyKb / 1024, Route().size(), Database().All().size(), WidthKm);

  // The first read of a fresh process faults in its heap and takes several times a warm read;
  // printed apart, and out of the timed runs, which stand for a bridge already running.
  const auto coldStart = std::chrono::steady_clock::now();
  rowCount = WikimediaPoiSource::ReadRows(Body()).size();
  const std::chrono::duration<double> cold = std::chrono::steady_clock::now() - coldStart;

  benchmark::RegisterBenchmark("answer/read_rows", ReadRows)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("answer/boost_json_parse", BoostJsonParse)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("corridor/hits_and_choose", Corridor)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("corridor/hits", Hits)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Measured after the timed runs: handing freed heap back to the system first would make the
  // timed reads fault their pages in again.
  const Growth boostGrowth = GrowthOf([] { return boost::json::parse(Body()); });
  const Growth rowsGrowth = GrowthOf([] { return WikimediaPoiSource::ReadRows(Body()); });
  std::printf("rows read: %zu; first read in the process (cold heap): %.3f s\n", rowCount,
              cold.count());
  std::printf("Read ratio (ReadRows / boost::json::parse): %.2f\n",
              reporter.Ratio("answer/read_rows", "answer/boost_json_parse"));
  PrintGrowth("ReadRows", rowsGrowth, bodyKb);
  PrintGrowth("boost::json::parse", boostGrowth, bodyKb);
  std::printf("Corridor: %.3f s per build (hits %.3f s), %zu hits, %zu picks, filled %.3f\n",
              reporter.Seconds("corridor/hits_and_choose"), reporter.Seconds("corridor/hits"),
              corridorFigures.Hits, corridorFigures.Picks, corridorFigures.Filled);
  benchmark::Shutdown();
  return 0;
}
