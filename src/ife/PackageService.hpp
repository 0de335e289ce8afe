#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "flight/AircraftProfile.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "ife/PackagesBody.hpp"
#include "ife/RegistryOptionsBody.hpp"
#include "ife/RegistrySummary.hpp"
#include "registry/AirportTable.hpp"
#include "registry/CatalogIssue.hpp"
#include "registry/PackageCatalog.hpp"
#include "registry/PackageRoot.hpp"
#include "registry/TimeZoneData.hpp"

namespace aislewing::ife {

/// The installed IFE content packages as the running bridge sees them: one load of the catalog,
/// its cross-reference issues, the reference data and the aircraft profiles, kept together.
///
/// Threading: every member may be called from any thread. `loadMutex_` serialises whole loads, so
/// a slower load never stores an older catalog after a newer one; `mutex_` guards only the swap
/// and reads of `loaded_`, an immutable set. Changed is raised after both are released.
class PackageService {
 public:
  /// The host configuration values this service reads.
  struct Configuration {
    /// `ShippedPackages`.
    std::optional<std::string> ShippedPackages;
    /// `PackageDirs`: folders separated by ';'.
    std::optional<std::string> PackageDirs;
    /// `PackagesHomepage`.
    std::optional<std::string> PackagesHomepage;
    /// The program's base folder, home of the shipped "packages" folder by default.
    std::filesystem::path ProgramFolder;
    /// The bridge version handed to the catalog.
    std::string BridgeVersion;
    /// The clock of the catalog's LoadedAt; null: the system clock.
    const Clock* LoadClock = nullptr;
  };

  /// Everything one load produced; never changed once stored.
  struct Loaded {
    std::shared_ptr<const registry::PackageCatalog> Catalog;
    std::vector<registry::CatalogIssue> LintIssues;
    std::shared_ptr<const std::vector<flight::AircraftProfile>> Profiles;
    std::shared_ptr<const registry::TimeZoneData> TimeZones;
    std::shared_ptr<const registry::AirportTable> Airports;
  };

  static constexpr std::string_view NotLoadedMessage = "Packages aren't loaded yet.";

  /// The store must outlive the service.
  PackageService(Configuration configuration, flight::BridgeSettingsStore& settings,
                 Logger logger = Logger("Aislewing.Ife.PackageService"));

  /// Loads every package again and raises Changed. Bad content never throws.
  void Load();
  /// Runs `change` (which alters the package folders) while no load runs, so no load reads the
  /// folders half-changed and no older catalog is stored after the change; then, when it returned
  /// true, loads as Load does. An exception of `change` passes on, nothing loaded.
  void ChangeThenLoad(const std::function<bool()>& change);

  /// The last catalog; throws std::logic_error(NotLoadedMessage) before the first load.
  std::shared_ptr<const registry::PackageCatalog> Catalog() const;
  /// Empty before the first load.
  std::shared_ptr<const std::vector<flight::AircraftProfile>> Profiles() const;
  std::shared_ptr<const registry::TimeZoneData> TimeZones() const;
  std::shared_ptr<const registry::AirportTable> Airports() const;

  std::vector<registry::PackageRoot> Roots() const;
  std::string ShippedDir() const;
  std::string InstalledDir() const;
  std::string OverridesDir() const;
  std::optional<std::string> Homepage() const;
  /// The bridge version packages are checked against.
  const std::string& BridgeVersion() const { return configuration_.BridgeVersion; }

  /// Throws like Catalog before the first load.
  PackagesBody Report() const;
  RegistrySummary Summary() const;
  /// Throws like Catalog before the first load.
  RegistryOptionsBody Options() const;

  /// The text under an airline choice: its codes, and whether it is ceased, custom or unnamed.
  static std::string AirlineNote(const registry::AirlineEntry& airline);

  /// Raised after every load, outside every lock.
  Event<>& Changed() { return changed_; }

 private:
  /// One load; the caller holds loadMutex_.
  void LoadHoldingLoadLock();
  std::shared_ptr<const Loaded> Snapshot() const;
  std::shared_ptr<const Loaded> Require() const;

  const Configuration configuration_;
  flight::BridgeSettingsStore& settings_;
  Logger logger_;
  std::mutex loadMutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Loaded> loaded_;
  Event<> changed_;
};

}  // namespace aislewing::ife
