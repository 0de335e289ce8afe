// Package uploads: the input as the zip the bridge window uploads, through the installer's whole
// reading path (entry names, manifests, unpacking, test load) into a data folder of its own. An
// install never throws, leaves no staging job behind and writes nothing outside the data folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "flight/BridgeSettingsStore.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "ife/PackageInstaller.hpp"
#include "ife/PackageService.hpp"

namespace {

namespace fs = std::filesystem;

/// The shipped core package, a data folder and the services over them, made once.
struct Bridge {
  Bridge() {
    fs::create_directories(aislewing::fuzz::TempFolder() / "shipped" / "core");
    aislewing::fuzz::WriteTempFile(
        "shipped/core/aislewing-package.json",
        R"({"schemaVersion":1,"id":"core","type":"core","version":"1.0.0"})");
    aislewing::ife::PackageService::Configuration options;
    options.ShippedPackages = (aislewing::fuzz::TempFolder() / "shipped").string();
    options.BridgeVersion = "1.0.0";
    packages.emplace(options, settings);
    packages->Load();
    installer.emplace(*packages, settings);
  }

  aislewing::flight::BridgeSettingsStore settings{aislewing::fuzz::TempFolder() / "data"};
  std::optional<aislewing::ife::PackageService> packages;
  std::optional<aislewing::ife::PackageInstaller> installer;
};

Bridge& TheBridge() {
  static Bridge bridge;
  return bridge;
}

bool IsEmptyOrMissing(const fs::path& folder) {
  std::error_code error;
  return !fs::exists(folder, error) || fs::is_empty(folder, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  auto& bridge = TheBridge();
  const auto result = bridge.installer->Install(fuzz::Text(data, size), {});
  if (result.Ok != !result.Installed.empty()) std::abort();

  const auto root = fuzz::TempFolder();
  if (!IsEmptyOrMissing(root / "data" / "package-staging")) std::abort();
  for (const auto& entry : fs::directory_iterator(root)) {
    const auto name = entry.path().filename();
    if (name != "data" && name != "shipped") std::abort();
  }
  // Each run starts from the same installed packages.
  if (!result.Installed.empty()) {
    fs::remove_all(root / "data" / "packages");
    bridge.packages->Load();
  }
  return 0;
}
