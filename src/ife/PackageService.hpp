#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
/// and reads of `loaded_`, an immutable set, with its generation and the stop flag. A start-up
/// load may leave the time-zone data to a background task, which publishes it under `mutex_`
/// only while no later load has stored a set since. Changed is raised after both are released.
class PackageService {
 public:
  /// Runs a task away from the caller's thread.
  using BackgroundRunner = std::function<void(std::function<void()> task)>;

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
    /// Where StartTimeZoneLoad runs the time-zone load; empty: a thread of the service's own,
    /// joined by Stop.
    BackgroundRunner RunInBackground;
  };

  /// When a load reads the time-zone data (the boundary file takes most of a load's time).
  enum class TimeZoneLoad {
    /// Within the load, like everything else.
    Now,
    /// Left out: the set is published without time zones, and StartTimeZoneLoad reads them in
    /// the background and publishes the set once more with them (logged, raising Changed),
    /// unless a later load came first.
    Background,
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
  /// Stops as Stop does.
  ~PackageService();
  PackageService(const PackageService&) = delete;
  PackageService& operator=(const PackageService&) = delete;

  /// Loads every package again and raises Changed. Bad content never throws.
  void Load(TimeZoneLoad timeZones = TimeZoneLoad::Now);
  /// Starts reading the time-zone data that the last load left for the background, away from the
  /// caller's thread; nothing when none waits. Called once the services that read TimeZones when
  /// they start have subscribed to Changed, so that none misses the data.
  void StartTimeZoneLoad();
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

  /// Raised after every load, and after time zones loaded in the background are published,
  /// outside every lock.
  Event<>& Changed() { return changed_; }

  /// Waits for a background time-zone load of the service's own thread; from now on no
  /// background load publishes anything. Loads themselves still work.
  void Stop();

 private:
  /// One load; the caller holds loadMutex_. True when it left the time zones waiting for
  /// StartTimeZoneLoad.
  bool LoadHoldingLoadLock(TimeZoneLoad timeZones);
  /// The background half of a load: reads the time-zone data of `catalog` and publishes it into
  /// the set stored as `generation`, its issues at `issuesAt` of the lint issues.
  void LoadTimeZones(std::shared_ptr<const registry::PackageCatalog> catalog,
                     std::uint64_t generation, std::size_t issuesAt);
  void LogTimeZones(const registry::TimeZoneData& timeZones) const;
  void LogIssue(const registry::CatalogIssue& issue) const;
  std::shared_ptr<const Loaded> Snapshot() const;
  std::shared_ptr<const Loaded> Require() const;

  const Configuration configuration_;
  flight::BridgeSettingsStore& settings_;
  Logger logger_;
  std::mutex loadMutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Loaded> loaded_;
  /// Counts the sets stored; a background load publishes only into the set it belongs to.
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  /// The time-zone load that the last load left, until StartTimeZoneLoad; guarded by loadMutex_.
  std::function<void()> pendingTimeZoneLoad_;
  /// The service's own background thread; guarded by loadMutex_.
  std::jthread timeZoneLoader_;
  Event<> changed_;
};

}  // namespace aislewing::ife
