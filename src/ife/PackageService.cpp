/*
 * Turns the package folders into one shared set of catalog, issues, profiles, airports and time
 * zones, and answers the bridge's queries from it. A load builds the new set privately under the
 * load lock, swaps it in under `mutex_`, then logs, and raises Changed once the load lock is
 * released. Readers copy the shared pointer and work on that set, so a load running meanwhile
 * can't alter what they see. Time zones may follow later: a load leaves a task, StartTimeZoneLoad
 * runs it, and the result is stored as an amended copy.
 */
#include "ife/PackageService.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/RecordPrint.hpp"
#include "common/Text.hpp"
#include "flight/AircraftProfiles.hpp"
#include "registry/CrossReferences.hpp"

namespace aislewing::ife {

namespace fs = std::filesystem;

namespace {

// Makes the path absolute and folds "." and ".." by text alone, so "/opt/a/../b" gives "/opt/b".
// The folder needn't exist and links aren't resolved. When the absolute path can't be found, the
// path as given is folded instead.
std::string FullPath(const fs::path& path) {
  std::error_code error;
  auto full = fs::absolute(path, error);
  if (error) full = path;
  return full.lexically_normal().string();
}

// A value of only spaces counts as text here, unlike in IsBlank.
bool HasText(const std::optional<std::string>& value) {
  return value && !value->empty();
}

bool IsBlank(const std::optional<std::string>& value) {
  return !value || Text::IsNullOrWhiteSpace(*value);
}

/// Gives the memory a finished load freed back to the system. A load reads and throws away far
/// more than it keeps (registry files, the boundary file's inflated bytes and index scratch), and
/// the allocator would otherwise keep those pages for the life of the process, in the main heap
/// and in the arenas of the threads that did the reading.
void ReturnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RegistrySummary& value) {
  os << "RegistrySummary { Packages = " << value.Packages << ", Loaded = " << value.Loaded
     << ", Errors = " << value.Errors << ", Warnings = " << value.Warnings
     << ", Entries = " << value.Entries << ", LoadedAt = " << value.LoadedAt
     << ", AirlinePacks = " << value.AirlinePacks << ", Homepage = ";
  PrintField(os, value.Homepage);
  return os << " }";
}

PackageService::PackageService(Configuration configuration, flight::BridgeSettingsStore& settings,
                               Logger logger)
    : configuration_(std::move(configuration)), settings_(settings), logger_(std::move(logger)) {}

// A missing or empty setting falls back to the program's own folder, which is returned as
// configured, without going through FullPath.
std::string PackageService::ShippedDir() const {
  if (HasText(configuration_.ShippedPackages)) return FullPath(*configuration_.ShippedPackages);
  return (configuration_.ProgramFolder / "packages").string();
}

std::string PackageService::InstalledDir() const {
  return FullPath(settings_.DataDir() / "packages");
}

std::string PackageService::OverridesDir() const {
  return (settings_.DataDir() / "overrides").string();
}

std::optional<std::string> PackageService::Homepage() const {
  if (HasText(configuration_.PackagesHomepage)) return configuration_.PackagesHomepage;
  return std::nullopt;
}

// The shipped root comes first, then the installed one, then the extra folders in the order
// configured. Parts are trimmed and empty ones skipped: "a; ;b" adds a and b, each made absolute.
std::vector<registry::PackageRoot> PackageService::Roots() const {
  std::vector<registry::PackageRoot> roots{{ShippedDir(), "shipped"},
                                           {InstalledDir(), "installed"}};
  if (!configuration_.PackageDirs) return roots;
  std::string_view rest = *configuration_.PackageDirs;
  while (true) {
    const auto cut = rest.find(';');
    const auto part = Text::Trim(rest.substr(0, cut));
    if (!part.empty()) roots.push_back({FullPath(fs::path(std::string(part))), "extra"});
    // The last part has no ';' after it: substr has then taken the whole rest, and the loop must
    // end before `cut + 1` is used, as npos + 1 would wrap to 0 and repeat the part forever.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return roots;
}

PackageService::~PackageService() {
  Stop();
}

// The stop flag is set before the load lock is taken. A load still running therefore either sees
// the flag and reads its time zones itself, or leaves a task that is dropped here once that load
// ends. A second call finds no thread to join and does nothing more.
void PackageService::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The thread is moved out under the load lock but joined after its release: it may be raising
  // Changed, and a subscriber that loads packages there needs that lock for the thread to end.
  std::jthread loader;
  {
    std::lock_guard loadLock(loadMutex_);
    pendingTimeZoneLoad_ = nullptr;
    loader = std::move(timeZoneLoader_);
  }
  if (loader.joinable()) loader.join();
}

void PackageService::Load(TimeZoneLoad timeZones) {
  bool timeZonesWait = false;
  {
    std::lock_guard loadLock(loadMutex_);
    timeZonesWait = LoadHoldingLoadLock(timeZones);
  }
  // Raised with the load lock released, since the mutex isn't recursive and a subscriber that
  // loads again on this thread would block on it. A load that throws raises nothing.
  changed_.Raise();
  // A background time-zone load gives back what it freed when it ends.
  if (!timeZonesWait) ReturnFreedMemory();
}

// `change` runs with the load lock held, so it must not call Load, StartTimeZoneLoad, Stop or this
// method. When it returns false, the stored set stays and Changed isn't raised.
void PackageService::ChangeThenLoad(const std::function<bool()>& change) {
  {
    std::lock_guard loadLock(loadMutex_);
    if (!change()) return;
    LoadHoldingLoadLock(TimeZoneLoad::Now);
  }
  changed_.Raise();
  ReturnFreedMemory();
}

bool PackageService::LoadHoldingLoadLock(TimeZoneLoad timeZones) {
  try {
    fs::create_directories(InstalledDir());
    fs::create_directories(OverridesDir());
  } catch (const fs::filesystem_error& error) {
    // Only a warning: the load goes on with whatever folders can be read.
    logger_.Warn("Can't create the package folders in {Dir}: {Message}",
                 settings_.DataDir().string(), std::string(error.what()));
  }

  auto loaded = std::make_shared<Loaded>();
  registry::CatalogLoadOptions catalogOptions;
  catalogOptions.Clock = configuration_.LoadClock;
  loaded->Catalog = registry::PackageCatalog::Load(Roots(), fs::path(OverridesDir()),
                                                   configuration_.BridgeVersion, catalogOptions);
  const auto& registries = loaded->Catalog->Registries;
  // The order of the lint issues is fixed: cross-references, time zones, airports. The background
  // load relies on it to put its issues in the same place.
  loaded->LintIssues = registry::CrossReferences::Check(registries);
  // Without both files there is nothing to read, only the warning to give, so no background load.
  bool later = timeZones == TimeZoneLoad::Background &&
               registries.ReferenceData.Find("timeZoneBoundaries") != nullptr &&
               registries.ReferenceData.Find("tzdb") != nullptr;
  // After Stop a background load could no longer publish, so the time zones are then read within
  // this load instead.
  if (later) {
    std::lock_guard lock(mutex_);
    later = !stopping_;
  }
  // Where time-zone issues belong. With 3 cross-reference issues this is 3, so issues found in the
  // background later go in at index 3, ahead of those the airport table adds below.
  const std::size_t timeZoneIssuesAt = loaded->LintIssues.size();
  if (!later) {
    if (auto data = registry::TimeZoneData::Load(registries, loaded->LintIssues)) {
      loaded->TimeZones = std::make_shared<const registry::TimeZoneData>(std::move(*data));
    }
  }
  if (auto airports = registry::AirportTable::Load(registries, loaded->LintIssues)) {
    loaded->Airports = std::make_shared<const registry::AirportTable>(std::move(*airports));
  }
  loaded->Profiles = std::make_shared<const std::vector<flight::AircraftProfile>>(
      flight::AircraftProfiles::FromRegistry(registries));
  std::uint64_t generation = 0;
  {
    // The set and its number change under one lock, so a background load can't match its number
    // against another set. From here on `loaded` is visible to readers and must not be modified.
    std::lock_guard lock(mutex_);
    loaded_ = loaded;
    generation = ++generation_;
  }

  if (loaded->TimeZones) LogTimeZones(*loaded->TimeZones);
  const auto& catalog = *loaded->Catalog;
  const auto loadedCount = std::count_if(
      catalog.Packages.begin(), catalog.Packages.end(),
      [](const registry::PackageInfo& package) { return package.Status == "loaded"; });
  logger_.Info(
      "Loaded {Loaded} of {Total} packages, {Entries} registry entries, {Modules} client modules",
      loadedCount, catalog.Packages.size(), registries.EntryCount(), registries.Modules.size());
  for (const auto& issue : catalog.Issues) LogIssue(issue);
  for (const auto& issue : loaded->LintIssues) LogIssue(issue);
  // The set is already published at this point; a missing "generic" system is reported but doesn't
  // undo the load.
  if (!registries.Systems.contains("generic")) {
    logger_.Error(
        "The core package wasn't found in {Dir}; built-in generic fallbacks are used. "
        "Reinstall Aislewing.",
        ShippedDir());
  }

  // A time-zone load still waiting belongs to an older set now.
  pendingTimeZoneLoad_ = nullptr;
  if (later) {
    // The task shares ownership of the catalog, so it stays readable even if a newer load replaces
    // the set. It also holds `this`, and Stop waits only for the service's own thread, so a task
    // given to RunInBackground must end before the service is destroyed.
    pendingTimeZoneLoad_ = [this, catalog = loaded->Catalog, generation, timeZoneIssuesAt] {
      LoadTimeZones(catalog, generation, timeZoneIssuesAt);
    };
  }
  return later;
}

void PackageService::StartTimeZoneLoad() {
  std::lock_guard loadLock(loadMutex_);
  if (!pendingTimeZoneLoad_) return;
  // Taking the task out leaves the slot empty, so a second call before the next load does nothing.
  auto task = std::exchange(pendingTimeZoneLoad_, nullptr);
  if (configuration_.RunInBackground) {
    // Called with the load lock held: the runner must pass the task to another thread and return,
    // not run it here.
    configuration_.RunInBackground(std::move(task));
    return;
  }
  if (timeZoneLoader_.joinable()) timeZoneLoader_.join();
  timeZoneLoader_ = std::jthread(std::move(task));
}

// Reads without holding either lock, so queries and other loads go on meanwhile, and takes
// `mutex_` only to publish. If the data was read for set 1 and set 2 has been stored since, the
// result is dropped without logging or raising Changed.
void PackageService::LoadTimeZones(std::shared_ptr<const registry::PackageCatalog> catalog,
                                   std::uint64_t generation, std::size_t issuesAt) {
  {
    // Declared in an inner block so that the issues and any unpublished data are freed before the
    // memory is handed back at the end.
    std::vector<registry::CatalogIssue> issues;
    std::shared_ptr<const registry::TimeZoneData> timeZones;
    try {
      if (auto data = registry::TimeZoneData::Load(catalog->Registries, issues)) {
        timeZones = std::make_shared<const registry::TimeZoneData>(std::move(*data));
      }
    } catch (const std::exception& error) {
      // Reading failures are issues already; anything else would have ended a load on the
      // caller's thread. Here it ends only the time-zone load: the bridge goes on without.
      logger_.Error(error, "Time-zone data couldn't be loaded");
    }
    bool published = false;
    {
      std::lock_guard lock(mutex_);
      // A load stored since has read the packages again: this data may no longer be theirs.
      if (!stopping_ && loaded_ && generation_ == generation) {
        // Readers may hold the stored set, so a copy is amended and swapped in. The copy shares
        // the catalog, profiles and airports; only the issue list is duplicated. The generation
        // stays the same, as the packages weren't read again.
        auto next = std::make_shared<Loaded>(*loaded_);
        next->TimeZones = timeZones;
        // Inserting past the end would be undefined, so the position is capped at the list's size.
        const auto at = std::min(issuesAt, next->LintIssues.size());
        next->LintIssues.insert(next->LintIssues.begin() + static_cast<std::ptrdiff_t>(at),
                                issues.begin(), issues.end());
        loaded_ = std::move(next);
        published = true;
      }
    }
    // Holds even when no data could be read: the issues saying so were published, and subscribers
    // are told.
    if (published) {
      if (timeZones) LogTimeZones(*timeZones);
      for (const auto& issue : issues) LogIssue(issue);
      try {
        changed_.Raise();
      } catch (const std::exception& error) {
        // On the caller's thread a subscriber's failure reaches the caller; here nobody would.
        logger_.Error(error, "A subscriber failed on the new time-zone data");
      }
    }
  }
  ReturnFreedMemory();
}

void PackageService::LogTimeZones(const registry::TimeZoneData& timeZones) const {
  logger_.Info("Time zones: {Zones} zones, boundaries {Release}, tz database {Tzdb}",
               timeZones.Boundaries().Zones().size(), timeZones.Boundaries().Release(),
               timeZones.TzdbVersion());
}

// Package errors are logged as warnings, since the bridge keeps running; every other severity,
// "warning" included, is logged as information.
void PackageService::LogIssue(const registry::CatalogIssue& issue) const {
  if (issue.Severity == "error") {
    logger_.Warn("Package problem: {Issue}", issue.ToString());
  } else {
    logger_.Info("Package note: {Issue}", issue.ToString());
  }
}

// The returned pointer keeps its set alive after a newer one is stored. Methods that need several
// parts take one snapshot, so that the parts come from the same load.
std::shared_ptr<const PackageService::Loaded> PackageService::Snapshot() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::shared_ptr<const PackageService::Loaded> PackageService::Require() const {
  auto loaded = Snapshot();
  if (!loaded) throw std::logic_error(std::string(NotLoadedMessage));
  return loaded;
}

std::shared_ptr<const registry::PackageCatalog> PackageService::Catalog() const {
  return Require()->Catalog;
}

// Never null: before the first load the caller gets an empty list, so it can iterate without a
// check.
std::shared_ptr<const std::vector<flight::AircraftProfile>> PackageService::Profiles() const {
  auto loaded = Snapshot();
  if (!loaded) return std::make_shared<const std::vector<flight::AircraftProfile>>();
  return loaded->Profiles;
}

// Null before the first load, while a background load is still due, and when the data couldn't be
// read; callers must check.
std::shared_ptr<const registry::TimeZoneData> PackageService::TimeZones() const {
  auto loaded = Snapshot();
  return loaded ? loaded->TimeZones : nullptr;
}

std::shared_ptr<const registry::AirportTable> PackageService::Airports() const {
  auto loaded = Snapshot();
  return loaded ? loaded->Airports : nullptr;
}

// Packages and issues come from the last load, but whether a root exists is looked up now, so a
// folder deleted since then shows as missing beside its loaded packages.
PackagesBody PackageService::Report() const {
  const auto loaded = Require();
  const auto& catalog = *loaded->Catalog;
  PackagesBody body;
  for (auto& root : Roots()) {
    std::error_code error;
    // Must be read before root.Path is moved away below. An error while checking counts as not
    // existing.
    const bool exists = fs::is_directory(root.Path, error);
    body.Roots.push_back({std::move(root.Path), std::move(root.Origin), exists});
  }
  body.OverridesDir = OverridesDir();
  body.Packages = catalog.Packages;
  body.Issues = catalog.Issues;
  body.Issues.insert(body.Issues.end(), loaded->LintIssues.begin(), loaded->LintIssues.end());
  body.LoadedAt = catalog.LoadedAt;
  body.Entries = catalog.Registries.EntryCount();
  for (const auto& [id, package] : catalog.Registries.Modules)
    body.Modules.push_back({id, package});
  std::stable_sort(body.Modules.begin(), body.Modules.end(),
                   [](const ModuleInfo& a, const ModuleInfo& b) {
                     return Text::CompareOrdinal(a.Id, b.Id) < 0;
                   });
  return body;
}

// Before the first load only the homepage is filled in. With 5 packages of which 4 loaded, and 2
// of those 4 of type "airline", it gives Packages 5, Loaded 4, AirlinePacks 2. Issues that are
// neither "error" nor "warning" aren't counted.
RegistrySummary PackageService::Summary() const {
  RegistrySummary summary;
  summary.Homepage = Homepage();
  const auto loaded = Snapshot();
  if (!loaded) return summary;
  const auto& catalog = *loaded->Catalog;
  for (const auto& package : catalog.Packages) {
    ++summary.Packages;
    if (package.Status != "loaded") continue;
    ++summary.Loaded;
    if (package.Type == "airline") ++summary.AirlinePacks;
  }
  auto count = [&summary](const registry::CatalogIssue& issue) {
    if (issue.Severity == "error") ++summary.Errors;
    if (issue.Severity == "warning") ++summary.Warnings;
  };
  for (const auto& issue : catalog.Issues) count(issue);
  for (const auto& issue : loaded->LintIssues) count(issue);
  summary.Entries = catalog.Registries.EntryCount();
  summary.LoadedAt = catalog.LoadedAt;
  return summary;
}

// The first match wins: ceased, custom, unnamed, then the codes alone. A named airline with ICAO
// "ABC" and IATA "AB" that ceased in 2001 gives "ABC / AB, ceased 2001". Without a name the ICAO
// code is left out: "AB, no package names it", or just "no package names it" without an IATA code.
std::string PackageService::AirlineNote(const registry::AirlineEntry& airline) {
  std::optional<std::string> codes;
  if (!airline.Name) {
    codes = airline.Iata;
  } else {
    codes = airline.Iata ? airline.Icao + " / " + *airline.Iata : airline.Icao;
  }
  const std::string prefix = codes ? *codes + ", " : std::string();
  if (!IsBlank(airline.Ceased)) return prefix + "ceased " + *airline.Ceased;
  if (airline.Custom) return prefix + "custom";
  if (!airline.Name) return prefix + "no package names it";
  return codes ? *codes : airline.Icao;
}

RegistryOptionsBody PackageService::Options() const {
  // Held until the method returns, because `systems` below stores raw pointers into this catalog.
  const auto catalog = Catalog();
  const auto& registries = catalog->Registries;
  RegistryOptionsBody body;
  for (const auto* airline : registries.RealAirlines()) {
    body.Airlines.push_back({registry::Registries::AirlineKey(*airline),
                             airline->Entry.DisplayName(), AirlineNote(airline->Entry)});
  }

  std::vector<const registry::SystemEntry*> systems;
  for (const auto& [id, system] : registries.Systems) systems.push_back(&system.Entry);
  // The empty key puts "generic" ahead of every named system; the others sort by name, ignoring
  // case.
  auto sortKey = [](const registry::SystemEntry* system) -> std::string_view {
    return system->Id == "generic" ? std::string_view() : std::string_view(system->Name);
  };
  std::stable_sort(systems.begin(), systems.end(), [&](const auto* a, const auto* b) {
    return Text::CompareOrdinalIgnoreCase(sortKey(a), sortKey(b)) < 0;
  });
  for (const auto* system : systems) {
    std::optional<std::string> note;
    // A system that covers nothing gets no note rather than an empty one; covers "x" and "y" give
    // "x, y".
    if (system->Covers && !system->Covers->empty()) {
      std::string joined;
      for (std::size_t i = 0; i < system->Covers->size(); ++i) {
        if (i > 0) joined += ", ";
        joined += (*system->Covers)[i];
      }
      note = std::move(joined);
    }
    body.Systems.push_back({system->Id, system->Name, std::move(note)});
  }

  for (const auto& [id, gui] : registries.Guis) {
    const auto& entry = gui.Entry;
    // A GUI without a name is listed under its id.
    body.Guis.push_back(
        {entry.Id, entry.Name.value_or(entry.Id), entry.System, entry.Airline, entry.Default});
  }
  std::stable_sort(body.Guis.begin(), body.Guis.end(), [](const GuiOption& a, const GuiOption& b) {
    return Text::CompareOrdinal(a.Id, b.Id) < 0;
  });
  return body;
}

}  // namespace aislewing::ife
