#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/JsonBind.hpp"
#include "registry/CatalogIssue.hpp"
#include "registry/PackageInfo.hpp"

namespace aislewing::ife {

/// One folder a package load scans, and whether it exists when the report is built.
struct PackageRootInfo {
  std::string Path;
  /// "shipped", "installed" or "extra".
  std::string Origin;
  bool Exists = false;
  friend bool operator==(const PackageRootInfo&, const PackageRootInfo&) = default;
};
AISLEWING_JSON_FIELDS(PackageRootInfo, Path, Origin, Exists)

/// A client module and the package that provides it.
struct ModuleInfo {
  std::string Id;
  std::string Package;
  friend bool operator==(const ModuleInfo&, const ModuleInfo&) = default;
};
AISLEWING_JSON_FIELDS(ModuleInfo, Id, Package)

/// The package report of the bridge window: folders, packages and issues of the last load.
struct PackagesBody {
  std::vector<PackageRootInfo> Roots;
  std::string OverridesDir;
  std::vector<registry::PackageInfo> Packages;
  /// The catalog's issues, then the cross-reference issues.
  std::vector<registry::CatalogIssue> Issues;
  DateTimeOffset LoadedAt;
  std::int32_t Entries = 0;
  /// By module id, ordinal.
  std::vector<ModuleInfo> Modules;
  friend bool operator==(const PackagesBody&, const PackagesBody&) = default;
};
AISLEWING_JSON_FIELDS(PackagesBody, Roots, OverridesDir, Packages, Issues, LoadedAt, Entries,
                      Modules)

}  // namespace aislewing::ife
