#pragma once

#include <chrono>
#include <cstddef>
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
  /// A package folder's install time; none when it can't be read. Empty:
  /// PackageCatalog::FolderInstallTime.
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

  /// The most issues listed for one registry file; one more issue then says how many more were
  /// found. A file of a million bad entries would otherwise make a million issues, each logged
  /// and listed in the package report.
  static constexpr std::size_t MaxIssuesPerFile = 1000;

  /// The most elements of one registry file's entries that are read; one warning then says how
  /// many were left out. Far above any real registry (there are a few thousand airlines), it
  /// bounds what one file can cost the start-up in time and memory.
  static constexpr std::size_t MaxEntriesPerFile = 65536;

  /// The file in which the installer records when it made a package's folder. Its name has none
  /// of the extensions a package zip may unpack, so no package can bring its own.
  static constexpr std::string_view InstallTimeFile = ".aislewing-installed";
  /// The most bytes of InstallTimeFile read.
  static constexpr std::size_t MaxInstallTimeBytes = 64;

  /// When a package folder was made, which orders installed airline packages: its birth time
  /// where the file system keeps one, else the time recorded in its InstallTimeFile. Never its
  /// modification time, which saving a file inside it changes. None when neither can be read.
  static std::optional<std::filesystem::file_time_type> FolderInstallTime(
      const std::filesystem::path& folder);
  /// The folder's birth time; none where the file system keeps none.
  static std::optional<std::filesystem::file_time_type> BirthTime(
      const std::filesystem::path& folder);
  /// The time in the folder's InstallTimeFile; none without a readable one.
  static std::optional<std::filesystem::file_time_type> RecordedInstallTime(
      const std::filesystem::path& folder);
  /// The text of InstallTimeFile for `time`: nanoseconds since 1970 in decimal digits.
  static std::string InstallTimeText(std::chrono::system_clock::time_point time);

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
