// The package installer on a generated zip of about 40 MB holding 4000 JSON files in one airline
// package (upload copy, checks, unpack, test load, move, reload), against libzip reading the same
// entries alone into memory. Goal: the install at most 1.5 times the plain read. Prints the ratio
// and the growth of peak resident memory over one install.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "ife/PackageInstaller.hpp"
#include "ife/PackageService.hpp"

namespace aislewing::bench {

namespace fs = std::filesystem;

constexpr int Files = 4000;
// Random words deflate to about three fifths, so 16 KB files make a zip of about 40 MB, under
// the 50 MB upload limit.
constexpr std::size_t FileBytes = 16 * 1024;

struct InstallFixture {
  fs::path Root;
  std::string Zip;
  std::size_t UnpackedBytes = 0;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("can't write " + path.string());
}

/// A JSON file of about FileBytes of records with random words, so that it compresses as
/// already-dense data does.
std::string JsonFile(int n, std::mt19937& random) {
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string text = "{\"entries\":[";
  for (int i = 0; text.size() < FileBytes - 128; ++i) {
    if (i > 0) text += ',';
    text += "{\"id\":\"e" + std::to_string(n) + "-" + std::to_string(i) + "\",\"text\":\"";
    for (int c = 0; c < 80; ++c) text += Letters[random() % 64];
    text += "\"}";
  }
  return text + "]}";
}

const InstallFixture& InstallData() {
  static const InstallFixture fixture = [] {
    InstallFixture f;
    std::string pattern = (fs::temp_directory_path() / "aislewing-install-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    f.Root = pattern;
    // The shipped core package the test load stands on.
    WriteFile(f.Root / "shipped" / "core" / "aislewing-package.json",
              R"({"schemaVersion":1,"id":"core","type":"core","version":"1.0.0",)"
              R"("registries":["systems.json"]})");
    WriteFile(f.Root / "shipped" / "core" / "systems.json",
              R"({"schemaVersion":1,"registry":"systems","entries":[{"id":"generic","name":"Generic"}]})");

    const auto zipPath = f.Root / "upload.zip";
    int error = 0;
    zip_t* zip = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) throw std::runtime_error("can't create the zip");
    std::vector<std::pair<std::string, std::string>> files;
    files.reserve(Files + 2);
    files.emplace_back("aislewing-package.json",
                       R"({"schemaVersion":1,"id":"bench","type":"airline","version":"1.0.0",)"
                       R"("name":"Bench","registries":["airlines.json"]})");
    files.emplace_back(
        "airlines.json",
        R"({"schemaVersion":1,"registry":"airlines","entries":[{"icao":"BEN","name":"Bench"}]})");
    std::mt19937 random(17);
    for (int n = 0; n < Files; ++n) {
      files.emplace_back("data/f" + std::to_string(n) + ".json", JsonFile(n, random));
    }
    for (const auto& [name, text] : files) {
      f.UnpackedBytes += text.size();
      zip_source_t* source = zip_source_buffer(zip, text.data(), text.size(), 0);
      if (source == nullptr || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        throw std::runtime_error("can't add " + name);
      }
    }
    if (zip_close(zip) != 0) throw std::runtime_error("can't write the zip");
    std::ifstream in(zipPath, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    f.Zip = bytes.str();
    fs::remove(zipPath);
    return f;
  }();
  return fixture;
}

ife::PackageService::Configuration Options() {
  ife::PackageService::Configuration options;
  options.ShippedPackages = (InstallData().Root / "shipped").string();
  options.BridgeVersion = "1.0.0";
  return options;
}

/// A bridge's package service and installer on the fixture's folders, packages loaded.
struct Bridge {
  Bridge() { packages.Load(); }
  flight::BridgeSettingsStore settings{InstallData().Root / "data"};
  ife::PackageService packages{Options(), settings};
  ife::PackageInstaller installer{packages, settings};
};

/// Removes the installed packages, so that each install writes a new package.
void Uninstall(Bridge& bridge) {
  std::error_code ignored;
  fs::remove_all(InstallData().Root / "data" / "packages", ignored);
  bridge.packages.Load();
}

void Install(benchmark::State& state) {
  Bridge bridge;
  for (auto _ : state) {
    const auto result = bridge.installer.Install(InstallData().Zip, {});
    if (!result.Ok) {
      state.SkipWithError(result.Message.c_str());
      break;
    }
    state.PauseTiming();
    Uninstall(bridge);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(InstallData().UnpackedBytes));
}

void LibzipRead(benchmark::State& state) {
  for (auto _ : state) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_create(InstallData().Zip.data(), InstallData().Zip.size(), 0, &error);
    zip_t* zip = source == nullptr ? nullptr
                                   : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (zip == nullptr) {
      if (source != nullptr) zip_source_free(source);
      zip_error_fini(&error);
      state.SkipWithError("libzip can't open the zip");
      break;
    }
    const auto count = zip_get_num_entries(zip, 0);
    std::vector<char> buffer(65536);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
      if (file == nullptr) continue;
      std::string content;
      zip_int64_t got = 0;
      while ((got = zip_fread(file, buffer.data(), buffer.size())) > 0) {
        content.append(buffer.data(), static_cast<std::size_t>(got));
      }
      zip_fclose(file);
      benchmark::DoNotOptimize(content);
    }
    zip_discard(zip);
    zip_error_fini(&error);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(InstallData().UnpackedBytes));
}

/// Sets the peak resident memory back to the present one, so that the fixture's build does not
/// hide the install's peak.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  const auto& data = InstallData();
  std::printf("zip: %zu bytes, %d JSON files, %zu bytes unpacked\n", data.Zip.size(), Files,
              data.UnpackedBytes);
  double growthKb = 0;
  {
    Bridge bridge;
    ResetPeak();
    const double before = StatusKb("VmRSS");
    const auto result = bridge.installer.Install(data.Zip, {});
    growthKb = StatusKb("VmHWM") - before;
    std::printf("one install: %s\n", result.Message.c_str());
    if (!result.Ok) return 1;
    Uninstall(bridge);
  }

  benchmark::RegisterBenchmark("install/installer", Install)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("install/libzip_read", LibzipRead)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("Install ratio (installer / libzip reading the entries): %.2f (goal <= 1.5)\n",
              reporter.Ratio("install/installer", "install/libzip_read"));
  std::printf("Peak resident memory growth over one install: %.0f KiB\n", growthKb);
  benchmark::Shutdown();
  std::filesystem::remove_all(data.Root);
  return 0;
}
