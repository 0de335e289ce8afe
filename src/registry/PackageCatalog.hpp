#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"
#include "common/DateTimeOffset.hpp"
#include "registry/CatalogIssue.hpp"
#include "registry/PackageInfo.hpp"
#include "registry/PackageRoot.hpp"
#include "registry/Registries.hpp"

namespace aislewing::registry {

/// What a load takes from its surroundings, replaceable in tests.
struct CatalogLoadOptions {
  /// A package folder's install time: its modification time, since Linux can't set a birth time
  /// and the installer keeps a replaced package's install time by setting this one. None when it
  /// can't be read. Empty: the file system's own.
  std::function<std::optional<std::filesystem::file_time_type>(const std::filesystem::path&)>
      FolderTime;
  /// The clock of `LoadedAt`; null: the system clock.
  const ::aislewing::Clock* Clock = nullptr;
};

/// The content packages found under a list of roots, one version of each, with their merged
/// registries. A load never throws for content: every problem becomes a CatalogIssue and the
/// package, file or entry concerned is skipped.
///
/// Threading: built on the caller's thread by Load and never changed afterwards; callers hold a
/// shared_ptr<const PackageCatalog> and swap whole catalogs, so any number of threads may read.
class PackageCatalog {
 public:
  /// Package id of the local override files.
  static constexpr std::string_view LocalOverridesId = "local-overrides";

  /// Scans `roots` in order, then reads the "*.json" files of `overridesDir` (when given) as the
  /// local overrides, for a bridge of version `bridgeVersion`.
  static std::shared_ptr<const PackageCatalog> Load(
      const std::vector<PackageRoot>& roots,
      const std::optional<std::filesystem::path>& overridesDir, std::string_view bridgeVersion,
      const CatalogLoadOptions& options = {});

  /// Every issue of the load, in the order recorded.
  std::vector<CatalogIssue> Issues;
  ::aislewing::registry::Registries Registries;
  /// Every package folder found (and the local overrides), by layer, then id.
  std::vector<PackageInfo> Packages;
  /// The path of each root given, in order.
  std::vector<std::string> Roots;
  DateTimeOffset LoadedAt;
  std::string BridgeVersion;
};

}  // namespace aislewing::registry
