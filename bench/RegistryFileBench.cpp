// Registry files at the size cap in the entry shapes that cost the most per byte: each shape is a
// 64 MiB file of one package, loaded by the package catalog in a child process of its own, which
// reports its peak resident growth over the file's size, its time and its issue count. Goals:
// growth at most 6 times the file, a load within 3 s, at most 1 000 issues listed per file (plus
// the line that counts the rest). Then the load of the worst shape against boost::json::parse of
// the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
  /// The n-th entry's text.
  std::function<std::string(std::size_t)> Entry;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"non-object entries", "portals", [](std::size_t) { return std::string("1"); }},
      {"empty objects", "portals", [](std::size_t) { return std::string("{}"); }},
      {"one key again and again", "portals",
       [](std::size_t) { return std::string(R"({"id":"a"})"); }},
      {"small keyed portals", "portals",
       [](std::size_t n) { return R"({"id":")" + std::to_string(n) + R"("})"; }},
      {"small keyed branding", "branding",
       [](std::size_t n) { return R"({"id":")" + std::to_string(n) + R"("})"; }},
      {"small keyed airlines", "airlines",
       [](std::size_t n) { return R"({"icao":")" + std::to_string(n) + R"("})"; }},
  };
  return shapes;
}

/// Writes a package whose one registry file of `shape` fills the size cap; returns the file.
fs::path WritePackage(const fs::path& folder, const Shape& shape) {
  fs::create_directories(folder);
  std::ofstream(folder / "aislewing-package.json")
      << R"({"schemaVersion":1,"id":"big","type":"airline","version":"1.0.0",)"
      << R"("registries":["big.json"]})";
  const std::size_t cap = registry::RegistryJson::RegistryFileMaxBytes;
  std::string text =
      std::string(R"({"schemaVersion":1,"registry":")") + shape.Registry + R"(","entries":[)";
  const std::string end = "]}";
  for (std::size_t n = 0;; ++n) {
    std::string entry = (n == 0 ? "" : ",") + shape.Entry(n);
    if (text.size() + entry.size() + end.size() > cap) break;
    text += entry;
  }
  text += end;
  std::ofstream(folder / "big.json", std::ios::binary) << text;
  return folder / "big.json";
}

double StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  }
  return 0;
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
  for (std::size_t i = 0; i < Shapes().size(); ++i) {
    const auto& shape = Shapes()[i];
    const fs::path packages = root / ("shape" + std::to_string(i));
    const auto file = WritePackage(packages / "big", shape);
    const double fileKb = static_cast<double>(fs::file_size(file)) / 1024.0;
    const auto measured = MeasureInChild(packages);
    const double ratio = measured.GrowthKb / fileKb;
    std::printf(
        "%-26s file %6.1f MiB  peak growth %7.1f MiB (%.2f x the file)  load %.2f s  "
        "issues %zu\n",
        shape.Name, fileKb / 1024, measured.GrowthKb / 1024, ratio, measured.Seconds,
        measured.Issues);
    if (ratio > worstRatio) {
      worstRatio = ratio;
      worstFile = file;
    }
  }
  std::printf("Worst peak growth: %.2f x the file (goal: at most 6)\n", worstRatio);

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
