// Package files: the input as a package manifest, and as one registry file of a package of each
// type and of the local overrides, all read by one catalog load (which must never throw).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "registry/PackageCatalog.hpp"

namespace {

namespace fs = std::filesystem;

/// The packages, written once; every "r.json" is a hard link to one input file, so each run
/// writes the input twice (as the registry file and as the manifest).
const fs::path& Root() {
  static const fs::path root = [] {
    using aislewing::fuzz::TempFolder;
    const fs::path input = aislewing::fuzz::WriteTempFile("input.json", "{}");
    for (const char* type : {"core", "data", "system", "section", "airline"}) {
      const fs::path folder = TempFolder() / "packages" / type;
      fs::create_directories(folder);
      std::string manifest = R"({"schemaVersion":1,"id":")" + std::string(type) + R"(","type":")" +
                             type + R"(","version":"1.0.0","registries":["r.json"]})";
      aislewing::fuzz::WriteTempFile(
          (fs::path("packages") / type / "aislewing-package.json").string(), manifest);
      fs::create_hard_link(input, folder / "r.json");
    }
    fs::create_directories(TempFolder() / "overrides");
    fs::create_hard_link(input, TempFolder() / "overrides" / "r.json");
    fs::create_directories(TempFolder() / "manifest" / "pkg");
    return TempFolder();
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const auto& root = Root();
  const auto bytes = fuzz::Text(data, size);
  fuzz::WriteTempFile("input.json", bytes);
  fuzz::WriteTempFile("manifest/pkg/aislewing-package.json", bytes);
  const auto catalog = registry::PackageCatalog::Load(
      {{(root / "packages").string(), "shipped"}, {(root / "manifest").string(), "extra"}},
      root / "overrides", "1.0.0");
  if (catalog->Packages.size() < 6) std::abort();
  (void)catalog->Registries.EntryCount();
  (void)catalog->Registries.RealAirlines();
  for (const auto& issue : catalog->Issues) (void)issue.ToString();
  return 0;
}
