// Registry files in the entry shapes that cost the most per byte. Each shape is written as a file
// of one package at several sizes up to the size cap and loaded by the package catalog in a child
// process of its own, which reports its peak resident growth over the file's size, its time and its
// issue count. The growth is also given over a load of the same package with an empty entries
// array, so that what the catalog costs with no entries at all doesn't hide in small files. Goals:
// growth at most 6 times the file, a load within 3 s, at most 1 000 issues listed per file (plus
// the line that counts the rest). Then the load of the worst cap-sized file against
// boost::json::parse of the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "registry/PackageCatalog.hpp"
#include "registry/RegistryJson.hpp"

namespace aislewing::bench {

namespace fs = std::filesystem;

struct Shape {
  const char* Name;
  const char* Registry;
  const char* PackageType;
  /// The n-th entry's text.
  std::function<std::string(std::size_t)> Entry;
  /// Only at the size cap: shapes that are cheap at every size.
  bool CapOnly = false;
};

/// The shortest distinct key of the n-th entry: keys are compared ignoring case, so digits and
/// lower-case letters.
std::string ShortKey(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string key;
  do {
    key.insert(key.begin(), digits[n % 36]);
    n /= 36;
  } while (n > 0);
  return key;
}

std::function<std::string(std::size_t)> Keyed(const char* member) {
  return [member](std::size_t n) {
    return std::string(R"({")") + member + R"(":")" + ShortKey(n) + R"("})";
  };
}

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"non-object entries", "portals", "airline", [](std::size_t) { return std::string("1"); },
       true},
      {"empty objects", "portals", "airline", [](std::size_t) { return std::string("{}"); }, true},
      {"one key again and again", "portals", "airline",
       [](std::size_t) { return std::string(R"({"id":"a"})"); }, true},
      {"airlines", "airlines", "airline", Keyed("icao")},
      {"systems", "systems", "data", Keyed("id")},
      {"guis", "guis", "data", Keyed("id")},
      {"guis of an airline package", "guis", "airline", Keyed("id")},
      {"maps", "maps", "data", Keyed("id")},
      {"safetyVideos", "safetyVideos", "airline", Keyed("id")},
      {"portals", "portals", "airline", Keyed("id")},
      {"aircraftProfiles", "aircraftProfiles", "data", Keyed("id")},
      {"aircraftTypes", "aircraftTypes", "data", Keyed("id")},
      {"seatMaps", "seatMaps", "data", Keyed("id")},
      {"branding", "branding", "airline", Keyed("id")},
  };
  return shapes;
}

constexpr std::size_t FileSizes[] = {std::size_t{64} << 10, std::size_t{1} << 20,
                                     std::size_t{4} << 20, std::size_t{16} << 20,
                                     registry::RegistryJson::RegistryFileMaxBytes};

/// Writes a package whose one registry file of `shape` fills `size` bytes (no entries when `size`
/// is 0); returns the file.
fs::path WritePackage(const fs::path& folder, const Shape& shape, std::size_t size) {
  fs::create_directories(folder);
  std::ofstream(folder / "aislewing-package.json")
      << R"({"schemaVersion":1,"id":"big","type":")" << shape.PackageType
      << R"(","version":"1.0.0","registries":["big.json"]})";
  std::string text =
      std::string(R"({"schemaVersion":1,"registry":")") + shape.Registry + R"(","entries":[)";
  const std::string end = "]}";
  for (std::size_t n = 0; size > 0; ++n) {
    std::string entry = (n == 0 ? "" : ",") + shape.Entry(n);
    if (text.size() + entry.size() + end.size() > size) break;
    text += entry;
  }
  text += end;
  std::ofstream(folder / "big.json", std::ios::binary | std::ios::trunc) << text;
  return folder / "big.json";
}

struct Measured {
  double GrowthKb = 0;
  double Seconds = 0;
  std::size_t Issues = 0;
};

/// The catalog load of `root` in a fresh child process, so that its peak is its own.
Measured MeasureInChild(const fs::path& root) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    const double before = StatusKb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto catalog =
        registry::PackageCatalog::Load({{root.string(), "installed"}}, std::nullopt, "1.0.0");
    Measured measured;
    measured.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.GrowthKb = StatusKb("VmHWM") - before;
    measured.Issues = catalog->Issues.size();
    if (::write(pipeFds[1], &measured, sizeof measured) != sizeof measured) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Measured measured;
  const bool read = ::read(pipeFds[0], &measured, sizeof measured) == sizeof measured;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read) {
    throw std::runtime_error("the child failed with status " + std::to_string(status));
  }
  return measured;
}

fs::path worstFile;

void CatalogLoadWorst(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = registry::PackageCatalog::Load(
        {{worstFile.parent_path().parent_path().string(), "installed"}}, std::nullopt, "1.0.0");
    benchmark::DoNotOptimize(catalog);
  }
}

void BoostParseWorst(benchmark::State& state) {
  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  for (auto _ : state) {
    std::ifstream in(worstFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto value = boost::json::parse(text.str(), {}, options);
    benchmark::DoNotOptimize(value);
  }
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  std::string pattern = (fs::temp_directory_path() / "aislewing-registry-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  double worstRatio = 0;
  double worstOverEmpty = 0;
  double worstCapRatio = 0;
  double slowest = 0;
  std::size_t mostIssues = 0;
  for (std::size_t i = 0; i < Shapes().size(); ++i) {
    const auto& shape = Shapes()[i];
    const fs::path packages = root / ("shape" + std::to_string(i));
    WritePackage(packages / "big", shape, 0);
    const double emptyKb = MeasureInChild(packages).GrowthKb;
    for (const std::size_t size : FileSizes) {
      const bool cap = size == aislewing::registry::RegistryJson::RegistryFileMaxBytes;
      if (shape.CapOnly && !cap) continue;
      const auto file = WritePackage(packages / "big", shape, size);
      const double fileKb = static_cast<double>(fs::file_size(file)) / 1024.0;
      const auto measured = MeasureInChild(packages);
      const double ratio = measured.GrowthKb / fileKb;
      const double overEmpty = (measured.GrowthKb - emptyKb) / fileKb;
      std::printf(
          "%-27s %-9s file %8.1f KiB  peak growth %8.1f MiB (%6.2f x the file, %6.2f x over "
          "none)  load %.2f s  issues %zu\n",
          shape.Name, shape.PackageType, fileKb, measured.GrowthKb / 1024, ratio, overEmpty,
          measured.Seconds, measured.Issues);
      std::fflush(stdout);
      worstRatio = std::max(worstRatio, ratio);
      worstOverEmpty = std::max(worstOverEmpty, overEmpty);
      mostIssues = std::max(mostIssues, measured.Issues);
      if (cap) {
        slowest = std::max(slowest, measured.Seconds);
        if (ratio > worstCapRatio) {
          worstCapRatio = ratio;
          worstFile = file;
        }
      }
    }
    if (worstFile.empty() || worstFile.parent_path().parent_path() != packages) {
      fs::remove_all(packages);
    }
  }
  std::printf(
      "Worst peak growth: %.2f x the file, %.2f x over no entries (goal: at most 6); at the cap "
      "%.2f x; slowest load at the cap %.2f s (goal: at most 3 s); most issues %zu\n",
      worstRatio, worstOverEmpty, worstCapRatio, slowest, mostIssues);

  benchmark::RegisterBenchmark("registry/catalog_load_worst", CatalogLoadWorst)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  benchmark::RegisterBenchmark("registry/boost_json_parse_worst", BoostParseWorst)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("Load ratio (catalog load / boost::json::parse), worst shape: %.2f\n",
              reporter.Ratio("registry/catalog_load_worst", "registry/boost_json_parse_worst"));
  benchmark::Shutdown();
  fs::remove_all(root);
  return 0;
}
