// The package catalog's load of 200 generated packages (about 20 000 entries over all ten
// registries, airlines over three layers, branding layers, alternates), against reading the same
// files with boost::json::parse alone (comments and trailing commas allowed). Goal: the load at
// most 3 times the plain parse. Prints the ratio, entries per second and resident memory per
// 1 000 entries after the table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "CatalogBenchData.hpp"
#include "registry/PackageCatalog.hpp"
#include "registry/RegistryJson.hpp"

namespace aislewing::bench {

namespace fs = std::filesystem;

struct CatalogFixture {
  fs::path Root;
  std::vector<fs::path> Files;
};

// The files are written on the first call, which main makes before anything is measured.
const CatalogFixture& CatalogData() {
  static const CatalogFixture fixture = [] {
    CatalogFixture f;
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real folder name.
    std::string pattern = (fs::temp_directory_path() / "aislewing-catalog-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    f.Root = pattern;
    f.Files = CatalogBenchData::Write(f.Root / "packages");
    return f;
  }();
  return fixture;
}

std::shared_ptr<const registry::PackageCatalog> LoadCatalog() {
  return registry::PackageCatalog::Load({{(CatalogData().Root / "packages").string(), "shipped"}},
                                        std::nullopt, "1.0.0");
}

void CatalogLoad(benchmark::State& state) {
  std::int64_t entries = 0;
  for (auto _ : state) {
    auto catalog = LoadCatalog();
    // This counts the registries' keys after loading, where an id described by several packages
    // can be fewer keys than entries read; the items per second of the table rest on it.
    entries = catalog->Registries.EntryCount();
    benchmark::DoNotOptimize(catalog);
  }
  state.SetItemsProcessed(state.iterations() * entries);
}

void PlainParse(benchmark::State& state) {
  // The generated files need both options: each manifest has a comment and each list ends in a
  // comma, which strict parsing refuses.
  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  for (auto _ : state) {
    for (const auto& file : CatalogData().Files) {
      // Files are read again on every pass, so this baseline includes the file access as the load
      // does.
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      auto value = boost::json::parse(text.str(), {}, options);
      benchmark::DoNotOptimize(value);
    }
  }
}

/// The catalog's own reading of the same files (capped read, lenient parse into its tree), to
/// show how much of the load is reading.
void OwnParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& file : CatalogData().Files) {
      auto value = registry::RegistryJson::Parse(
          registry::RegistryJson::ReadFile(file, registry::RegistryJson::RegistryFileMaxBytes));
      benchmark::DoNotOptimize(value);
    }
  }
}

double ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 6 characters long; stod skips the blanks after it and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  const auto& data = CatalogData();
  // Taken after the files are generated, so that their making isn't counted as the catalog's
  // memory.
  const double before = ResidentKb();
  auto catalog = LoadCatalog();
  const double after = ResidentKb();
  // Sums what each package supplied, so an airline described in three layers counts three times
  // here.
  std::int64_t fileEntries = 0;
  for (const auto& info : catalog->Packages) fileEntries += info.Entries;
  const auto entries = catalog->Registries.EntryCount();
  std::printf("packages: %zu, files: %zu, entries read: %lld, registry keys: %d, issues: %zu\n",
              catalog->Packages.size(), data.Files.size(), static_cast<long long>(fileEntries),
              entries, catalog->Issues.size());
  for (std::size_t i = 0; i < catalog->Issues.size() && i < 3; ++i) {
    std::printf("  %s\n", catalog->Issues[i].ToString().c_str());
  }
  // Growth in kB over thousands of entries read: 39,940 kB for 19,970 entries would give 2000.
  const double perThousand = (after - before) / (static_cast<double>(fileEntries) / 1000.0);
  // Frees this catalog before the benchmarks, which load their own.
  catalog.reset();

  benchmark::RegisterBenchmark("catalog/load", CatalogLoad)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("catalog/boost_json_parse", PlainParse)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("catalog/own_parse", OwnParse)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("Load ratio (catalog load / boost::json::parse): %.2f\n",
              reporter.Ratio("catalog/load", "catalog/boost_json_parse"));
  const double seconds = reporter.Seconds("catalog/load");
  std::printf("Own reading ratio (read and parse alone / boost::json::parse): %.2f\n",
              reporter.Ratio("catalog/own_parse", "catalog/boost_json_parse"));
  // Uses the entries read from the files, unlike the table's own rate, and prints 0 when the load
  // was filtered out.
  std::printf("Entries per second: %.0f\n",
              seconds == 0 ? 0 : static_cast<double>(fileEntries) / seconds);
  std::printf("Resident memory per 1000 entries: %.1f KiB\n", perThousand);
  benchmark::Shutdown();
  // Comes last because the benchmarks read the files on every pass.
  std::filesystem::remove_all(data.Root);
  return 0;
}
