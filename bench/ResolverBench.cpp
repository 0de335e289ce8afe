// The resolver on the catalog benchmark's 200 generated packages (about 20 000 entries): 1 000
// varied flights (ICAO and IATA codes, alternate keys, remembered choices, unknown codes, plan and
// sim types, hand-picked systems and GUIs), each resolved and written with ResolutionText.
// Goal: median at most 0.5 ms per flight. Prints the median and p99 per flight and, for scale,
// the ratio of resolving and writing to serialising the same reports with boost::json.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "CatalogBenchData.hpp"
#include "contract/ResolutionText.hpp"
#include "registry/PackageCatalog.hpp"
#include "registry/Resolver.hpp"

namespace aislewing::bench {

namespace fs = std::filesystem;

// Times the resolver two ways over one shared fixture. The fixture generates the packages in a
// temporary folder, loads the catalog, builds the requests and keeps each report parsed as a JSON
// tree. The main program first times every flight by itself, which gives the median and p99, then
// lets the benchmark library run the whole batch against plain serialisation of the same trees.
// The fixture must exist before any clock starts, and its folder is deleted last.
struct ResolverFixture {
  fs::path Root;
  std::shared_ptr<const registry::PackageCatalog> Catalog;
  std::vector<registry::ResolutionRequest> Requests;
  std::vector<boost::json::value> Reports;  // the same reports as boost::json trees
};

// The request depends on i alone, so every run measures the same flights. The cycles of 8, 3 and 5
// share no factor, so each combination of code kind, plan type and sim type comes up once in every
// 120 requests.
std::vector<registry::ResolutionRequest> MakeRequests() {
  using Data = CatalogBenchData;
  std::vector<registry::ResolutionRequest> requests;
  for (int i = 0; i < 1000; ++i) {
    registry::ResolutionRequest request;
    const int airline = (i * 7) % Data::Airlines;
    switch (i % 8) {
      case 0:
        request.AirlineCode = Data::Code(airline);
        break;
      case 1:
        request.AirlineCode = "I" + std::to_string(airline);
        break;  // IATA alias
      case 2:
        request.AirlineCode = "C" + std::to_string(i % Data::AirlinePacks);
        break;
      case 3:  // a code with a custom variant, remembered
        // The multiplier runs from 1 to AirlinePacks - 1, so pack 0 is never picked here;
        // AirlinePacks must be at least 2, or the modulo divides by zero.
        request.AirlineCode = Data::Code(5 * (1 + i % (Data::AirlinePacks - 1)));
        // Reads the code set just above, so the two statements must keep their order. The variant
        // number is one below the multiplier: i = 3 gives Code(20) with "/airline-3" when
        // AirlinePacks is above 4.
        request.AirlineChoices = OrderedMap<std::string, std::string>{
            {*request.AirlineCode,
             *request.AirlineCode + "/airline-" + std::to_string(i % (Data::AirlinePacks - 1))}};
        break;
      case 4:
        request.AirlineCode = "ZZ" + std::to_string(i);
        break;  // unknown
      case 5:
        // All three parts are picked by hand and the airline code stays unset, unlike the next
        // case, which overrides the system alone beside a normal code.
        request.Overrides = registry::ResolutionOverrides{Data::Code(airline), "ssys-3", "sgui-3"};
        break;
      case 6:
        request.AirlineCode = Data::Code(airline);
        request.Overrides =
            registry::ResolutionOverrides{std::nullopt, Data::System(i), std::nullopt};
        break;
      default:
        request.AirlineCode = std::nullopt;
        break;
    }
    // Leaves the plan type out of 333 of the 1,000 requests; i = 5 has none and carries only the
    // sim type " dt5".
    if (i % 3 != 2) request.PlanAircraftType = Data::Type(i);
    // The leading space and lower case are part of the input, so the resolver is also timed on
    // untidy type names.
    if (i % 5 == 0) request.SimAircraftType = " dt" + std::to_string(i % 1800);
    requests.push_back(std::move(request));
  }
  return requests;
}

// Built on the first call and shared from then on; an exception while building leaves the program,
// as no caller catches it.
ResolverFixture& ResolverData() {
  static ResolverFixture fixture = [] {
    ResolverFixture f;
    std::string pattern = (fs::temp_directory_path() / "aislewing-resolver-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so the buffer must be writable and holds
    // the real folder name only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    f.Root = pattern;
    CatalogBenchData::Write(f.Root / "packages");
    f.Catalog = registry::PackageCatalog::Load({{(f.Root / "packages").string(), "shipped"}},
                                               std::nullopt, "1.0.0");
    f.Requests = MakeRequests();
    const registry::Resolver resolver(f.Catalog->Registries, "https://packages.example/");
    for (const auto& request : f.Requests) {
      // Parsing the resolver's own text gives both benchmarks the same content, and a report that
      // is not valid JSON throws here, before anything is measured.
      f.Reports.push_back(boost::json::parse(contract::ResolutionText(resolver.Resolve(request))));
    }
    return f;
  }();
  return fixture;
}

// One iteration covers all 1,000 requests, so a result of 1 ms per iteration means 1 us per
// flight.
void ResolveAndWrite(benchmark::State& state) {
  const auto& data = ResolverData();
  const registry::Resolver resolver(data.Catalog->Registries, "https://packages.example/");
  for (auto _ : state) {
    for (const auto& request : data.Requests) {
      auto text = contract::ResolutionText(resolver.Resolve(request));
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.Requests.size()));
}

// The trees were built with the fixture, so only the writing is timed, without resolving or
// parsing.
void BoostSerialize(benchmark::State& state) {
  const auto& data = ResolverData();
  for (auto _ : state) {
    for (const auto& report : data.Reports) {
      auto text = boost::json::serialize(report);
      benchmark::DoNotOptimize(text);
    }
  }
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  auto& data = ResolverData();
  const aislewing::registry::Resolver resolver(data.Catalog->Registries,
                                               "https://packages.example/");
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (int pass = 0; pass < 5; ++pass) {
    for (const auto& request : data.Requests) {
      const auto start = std::chrono::steady_clock::now();
      const auto text = aislewing::contract::ResolutionText(resolver.Resolve(request));
      // The clock stops before the text is freed, so a sample leaves out that release, while the
      // batch benchmark includes it.
      const auto end = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      bytes += text.size();
    }
  }
  // The percentiles below are read by position, which needs sorted samples: 5,000 of them put the
  // median at index 2500 and p99 at index 4950.
  std::sort(micros.begin(), micros.end());
  std::printf("flights: %zu x 5 passes, registry keys: %d, mean report: %zu bytes\n",
              data.Requests.size(), data.Catalog->Registries.EntryCount(), bytes / micros.size());

  // The names given here are the keys the ratio is looked up by at the end, so they must match
  // there letter for letter.
  benchmark::RegisterBenchmark("resolver/resolve_and_write_1000", ResolveAndWrite)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("resolver/boost_json_serialize_1000", BoostSerialize)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("Per flight: median %.1f us, p99 %.1f us (goal: median <= 500 us)\n",
              micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
  std::printf(
      "Ratio (resolve and write / boost::json::serialize of the same reports): %.2f\n",
      reporter.Ratio("resolver/resolve_and_write_1000", "resolver/boost_json_serialize_1000"));
  benchmark::Shutdown();
  // mkdtemp leaves the clean-up to its caller.
  std::filesystem::remove_all(data.Root);
  return 0;
}
