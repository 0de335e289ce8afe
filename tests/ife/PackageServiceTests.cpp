/*
 * Runs a PackageService on package folders written to a temporary directory and checks its roots,
 * summary, report, option lists, time zones, log lines and Changed notifications. The usual path
 * is to write packages under the shipped root, call Load and compare the getters. In the second
 * path a Background load publishes the catalog first and StartTimeZoneLoad queues the time-zone
 * read. Most tests of that path hold the queued task and run it by hand, so late, overtaken and
 * stopped loads happen in a fixed order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "ife/PackageService.hpp"
#include "registry/AirlineEntry.hpp"
#include "registry/BoundaryTestShapes.hpp"
#include "registry/BoundaryWriter.hpp"
#include "registry/TzBundle.hpp"
#include "registry/TzifTestFiles.hpp"
#include "support/CapturedLog.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

namespace fs = std::filesystem;
using test::PackageWriter;

// Members are built in declaration order and settings takes its folder from dir, so dir must stay
// first. Tests create the fixture before the service, so the service is destroyed while folder,
// log and settings still exist.
struct ServiceFixture {
  test::TempDir dir;
  test::CapturedLog log;
  flight::BridgeSettingsStore settings{dir.Path() / "data"};

  // Fills in the shipped folder only when the caller gave none. An empty string counts as given
  // and passes through, which lets a test reach the ProgramFolder fallback.
  PackageService Make(PackageService::Configuration options = {}) {
    if (!options.ShippedPackages) options.ShippedPackages = (dir.Path() / "shipped").string();
    options.BridgeVersion = "1.0.0";
    return PackageService(std::move(options), settings, log.MakeLogger());
  }
  fs::path Shipped() const { return dir.Path() / "shipped"; }
};

// PackageDirs is split at semicolons, parts are trimmed and empty ones dropped. " /x/a ;; b "
// gives /x/a and, since b is relative, b under the current directory. Dot segments are folded, so
// /x/a/../c becomes /x/c.
TEST(PackageService, RootsAreShippedInstalledThenEachNamedFolderTrimmed) {
  struct Case {
    std::optional<std::string> PackageDirs;
    std::vector<std::string> Extra;
  };
  const auto cwd = fs::current_path();
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" ; ;", {}},
      {" /x/a ;; b ", {"/x/a", (cwd / "b").string()}},
      {"/x/a/../c;/y", {"/x/c", "/y"}},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    PackageService::Configuration options;
    options.PackageDirs = c.PackageDirs;
    auto service = f.Make(options);
    std::vector<registry::PackageRoot> expected{
        {f.Shipped().string(), "shipped"},
        {(f.dir.Path() / "data" / "packages").string(), "installed"}};
    for (const auto& extra : c.Extra) expected.push_back({extra, "extra"});
    EXPECT_EQ(service.Roots(), expected) << c.PackageDirs.value_or("(none)");
  }

  ServiceFixture f;
  PackageService::Configuration options;
  // An empty ShippedPackages falls back to the packages folder under ProgramFolder. Unlike a named
  // extra folder, this relative path is not made absolute.
  options.ShippedPackages = "";
  options.ProgramFolder = "rel/program";
  EXPECT_EQ(f.Make(options).ShippedDir(), "rel/program/packages");
}

// Catalog, Report and Options throw std::logic_error before the first load, while Profiles gives
// an empty collection and TimeZones a null pointer that callers must check.
TEST(PackageService, BeforeTheFirstLoadOnlyTheSummaryAnswers) {
  ServiceFixture f;
  PackageService::Configuration options;
  options.PackagesHomepage = "https://packages.example";
  auto service = f.Make(options);
  RegistrySummary expected;
  expected.Homepage = "https://packages.example";
  EXPECT_EQ(service.Summary(), expected);
  EXPECT_EQ(ToJson(service.Summary()),
            R"({"packages":0,"loaded":0,"errors":0,"warnings":0,"entries":0,)"
            R"("loadedAt":"0001-01-01T00:00:00+00:00","airlinePacks":0,)"
            R"("homepage":"https://packages.example"})");
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three closures have different types and the braced list has no common element type.
  for (auto ask : {+[](PackageService& s) { s.Catalog(); }, +[](PackageService& s) { s.Report(); },
                   +[](PackageService& s) { s.Options(); }}) {
    try {
      ask(service);
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "Packages aren't loaded yet.");
    }
  }
  EXPECT_TRUE(service.Profiles()->empty());
  EXPECT_EQ(service.TimeZones(), nullptr);
}

// A missing core package is a logged fallback, not a failed load: the airline package still loads,
// its single airlines row is the one registry entry, and Changed is raised exactly once.
TEST(PackageService, LoadWithoutTheCorePackageLogsItAndStillRaisesChanged) {
  ServiceFixture f;
  auto service = f.Make();
  PackageWriter("air.one", "airline")
      .Member("name", R"("Air One")")
      .Registry("airlines.json", "airlines", R"([{"icao":"ONE","name":"One"}])")
      .WriteFolder(f.Shipped() / "air.one");
  int changed = 0;
  service.Changed().Subscribe([&] { ++changed; });
  service.Load();
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(fs::is_directory(f.dir.Path() / "data" / "packages"));
  EXPECT_TRUE(fs::is_directory(f.dir.Path() / "data" / "overrides"));
  EXPECT_TRUE(f.log.Contains("The core package wasn't found in " + f.Shipped().string() +
                             "; built-in generic fallbacks are used. Reinstall Aislewing."));
  EXPECT_TRUE(f.log.Contains("Loaded 1 of 1 packages, 1 registry entries, 0 client modules"));
  const auto summary = service.Summary();
  EXPECT_EQ(summary.Packages, 1);
  EXPECT_EQ(summary.Loaded, 1);
  EXPECT_EQ(summary.AirlinePacks, 1);
  EXPECT_EQ(summary.Entries, 1);
}

// missing.json is listed without any content being given for it. The error is charged to core, yet
// core still counts as found and stays in the report.
TEST(PackageService, ProblemsAreLoggedAsWarningsAndCounted) {
  ServiceFixture f;
  auto service = f.Make();
  PackageWriter("core", "core")
      .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
      .ListRegistry("missing.json")
      .WriteFolder(f.Shipped() / "core");
  service.Load();
  EXPECT_TRUE(f.log.Contains("Package problem: error: [core] "));
  EXPECT_FALSE(f.log.Contains("The core package wasn't found"));
  const auto summary = service.Summary();
  EXPECT_GE(summary.Errors, 1);
  const auto report = service.Report();
  EXPECT_EQ(report.Packages.size(), 1u);
  EXPECT_EQ(report.Issues.size(), static_cast<std::size_t>(summary.Errors + summary.Warnings));
  ASSERT_EQ(report.Roots.size(), 2u);
  EXPECT_TRUE(report.Roots[0].Exists);
  EXPECT_TRUE(report.Roots[1].Exists);
}

// generic comes out first although it is second in the file and its name, Zulu, sorts last. The
// guis are written b, a and come back a, b.
TEST(PackageService, OptionsListGenericFirstAndGuisById) {
  ServiceFixture f;
  auto service = f.Make();
  PackageWriter("core", "core")
      .Registry("systems.json", "systems",
                R"([{"id":"zed","name":"Alpha","covers":["A","B"]},)"
                R"({"id":"generic","name":"Zulu"},{"id":"mid","name":"beta","covers":[]}])")
      .Registry("guis.json", "guis",
                R"([{"id":"b","system":"generic"},{"id":"a","name":"Gui A","system":"zed",)"
                R"("default":true}])")
      .WriteFolder(f.Shipped() / "core");
  service.Load();
  const auto options = service.Options();
  // The note joins covers, so A and B give "A, B". An empty covers list and an absent one both
  // give null, not an empty string.
  EXPECT_EQ(ToJson(options.Systems),
            R"([{"id":"generic","name":"Zulu","note":null},)"
            R"({"id":"zed","name":"Alpha","note":"A, B"},{"id":"mid","name":"beta","note":null}])");
  EXPECT_EQ(ToJson(options.Guis),
            R"([{"id":"a","name":"Gui A","system":"zed","airline":null,"default":true},)"
            R"({"id":"b","name":"b","system":"generic","airline":null,"default":false}])");
}

// A note is the codes, then at most one status: ceased wins over custom, and custom over the
// unnamed remark. The ICAO code is left out when the entry has no name, and a blank ceased value
// counts as absent, so the last case gives just "custom".
TEST(PackageService, AirlineNoteShowsCodesAndWhatTheEntryIs) {
  struct Case {
    std::string Json;
    std::string Note;
  };
  const Case cases[] = {
      {R"({"icao":"ABC","name":"A","iata":"AB"})", "ABC / AB"},
      {R"({"icao":"ABC","name":"A"})", "ABC"},
      {R"({"icao":"ABC","iata":"AB"})", "AB, no package names it"},
      {R"({"icao":"ABC"})", "no package names it"},
      {R"({"icao":"ABC","name":"A","custom":true})", "ABC, custom"},
      {R"({"icao":"ABC","name":"A","iata":"AB","custom":true,"ceased":"2001"})",
       "ABC / AB, ceased 2001"},
      {R"({"icao":"ABC","custom":true,"ceased":" "})", "custom"},
  };
  for (const auto& c : cases) {
    const auto entry = FromJson<registry::AirlineEntry>(c.Json, JsonReadMode::Lenient);
    EXPECT_EQ(PackageService::AirlineNote(entry), c.Note) << c.Json;
  }
}

/// The shipped core package and a data package "tz" with a boundary file of one zone (of release
/// `release`, or these bytes in place of a boundary file) and a tz database "2099z". An airline
/// with a route network and no airport table gives an issue after the time zones' own.
void WritePackagesWithTimeZones(const fs::path& shipped, const std::string& release,
                                std::optional<std::string> boundaryBytes = std::nullopt) {
  PackageWriter("core", "core")
      .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
      .Registry("airlines.json", "airlines",
                R"([{"icao":"ONE","name":"One","network":{"hubs":["EPGD"]}}])")
      .WriteFolder(shipped / "core");
  registry::test::TzifContent paris;
  // One type, 3600 seconds east of UTC, without daylight saving. POSIX rules reverse the sign, so
  // the footer CET-1 also means one hour ahead of UTC.
  paris.Types = {{3600, false, "CET"}};
  paris.Footer = "CET-1";
  if (!boundaryBytes) {
    boundaryBytes = registry::BoundaryWriter::Write(
        release, 10000, {{"Europe/Paris", {registry::test::Box(0, 42, 8, 51)}}});
  }
  // Removes an earlier tz package, so a test can call this again on the same folder to swap the
  // boundary file.
  fs::remove_all(shipped / "tz");
  // The tz database is fixed at 2099z: passing 2099z as the release makes the two agree, while
  // 2098a brings a mismatch warning.
  PackageWriter("tz", "data")
      .Member("referenceData", R"({"timeZoneBoundaries":"zones.awtz","tzdb":"tzdb.bin"})")
      .File("zones.awtz", *boundaryBytes)
      .File("tzdb.bin", registry::TzBundle::Encode(
                            "2099z", {{"Europe/Paris", registry::test::MakeTzif(paris)}}))
      .WriteFolder(shipped / "tz");
}

/// A service whose background tasks wait in `tasks` until the test runs them.
struct BackgroundFixture : ServiceFixture {
  std::vector<std::function<void()>> tasks;
  int changed = 0;

  PackageService MakeHeld() {
    PackageService::Configuration options;
    // The lambda keeps a pointer to this fixture, so the fixture must stay in place for as long as
    // the service can queue work.
    options.RunInBackground = [this](std::function<void()> task) {
      tasks.push_back(std::move(task));
    };
    return Make(std::move(options));
  }
  void Count(PackageService& service) {
    service.Changed().Subscribe([this] { ++changed; });
  }
};

// Follows one background load through its states: catalog published without time zones, read
// queued, read done. Changed goes from 1 to 2 because the time zones are announced separately.
TEST(PackageService, BackgroundTimeZonesArePublishedOnceReadAsALoadWouldHaveStoredThem) {
  BackgroundFixture f;
  WritePackagesWithTimeZones(f.Shipped(), "2098a");
  auto service = f.MakeHeld();
  f.Count(service);

  service.Load(PackageService::TimeZoneLoad::Background);
  EXPECT_EQ(f.changed, 1);
  EXPECT_TRUE(f.tasks.empty());
  EXPECT_EQ(service.TimeZones(), nullptr);
  EXPECT_EQ(service.Catalog()->Packages.size(), 2u);
  EXPECT_TRUE(f.log.Contains("Loaded 2 of 2 packages"));
  EXPECT_FALSE(f.log.Contains("Time zones:"));
  const auto catalog = service.Catalog();

  service.StartTimeZoneLoad();
  // The first call takes the pending load, so this one finds nothing to start and only one task is
  // queued.
  service.StartTimeZoneLoad();
  ASSERT_EQ(f.tasks.size(), 1u);
  EXPECT_EQ(service.TimeZones(), nullptr);
  f.tasks[0]();
  EXPECT_EQ(f.changed, 2);
  ASSERT_NE(service.TimeZones(), nullptr);
  EXPECT_EQ(service.TimeZones()->Boundaries().Release(), "2098a");
  // Time zones are published beside the catalog, not by rebuilding it, so an earlier Catalog
  // result is still the current one.
  EXPECT_EQ(service.Catalog(), catalog);
  EXPECT_TRUE(f.log.Contains("Time zones: 1 zones, boundaries 2098a, tz database 2099z"));
  EXPECT_TRUE(f.log.Contains(
      "Package note: warning: [tz] zones.awtz: The boundaries are release 2098a but the tz "
      "database is 2099z."));

  // The same issues, in the same places, as a load that reads the time zones itself.
  ServiceFixture now;
  WritePackagesWithTimeZones(now.Shipped(), "2098a");
  auto direct = now.Make();
  direct.Load();
  EXPECT_EQ(service.Report().Issues, direct.Report().Issues);
  EXPECT_EQ(service.Summary().Warnings, direct.Summary().Warnings);
  EXPECT_EQ(service.Summary().Errors, direct.Summary().Errors);
}

TEST(PackageService, ABackgroundLoadOvertakenByALaterLoadOrAStopPublishesNothing) {
  BackgroundFixture f;
  WritePackagesWithTimeZones(f.Shipped(), "2098a");
  auto service = f.MakeHeld();
  f.Count(service);
  service.Load(PackageService::TimeZoneLoad::Background);
  service.StartTimeZoneLoad();
  ASSERT_EQ(f.tasks.size(), 1u);

  // A reload reads the new boundary file itself; the older read must not replace it.
  WritePackagesWithTimeZones(f.Shipped(), "2099z");
  service.Load();
  EXPECT_EQ(f.changed, 2);
  const auto reloaded = service.TimeZones();
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->Boundaries().Release(), "2099z");
  // The overtaken task runs late. Publishing would raise Changed a third time or replace the
  // TimeZones pointer, so both staying as they were shows that its result was dropped.
  f.tasks[0]();
  EXPECT_EQ(f.changed, 2);
  EXPECT_EQ(service.TimeZones(), reloaded);
  EXPECT_FALSE(f.log.Contains("boundaries 2098a"));
  EXPECT_FALSE(f.log.Contains("release 2098a"));

  // A load left waiting is forgotten by the next load, and by a stop.
  service.Load(PackageService::TimeZoneLoad::Background);
  service.Load();
  service.StartTimeZoneLoad();
  service.Load(PackageService::TimeZoneLoad::Background);
  service.Stop();
  service.StartTimeZoneLoad();
  EXPECT_EQ(f.tasks.size(), 1u);

  // A load already started publishes nothing after a stop.
  auto other = f.MakeHeld();
  other.Load(PackageService::TimeZoneLoad::Background);
  other.StartTimeZoneLoad();
  // other shares the fixture's task list, so its task is the second entry; the first belongs to
  // service.
  ASSERT_EQ(f.tasks.size(), 2u);
  other.Stop();
  f.tasks[1]();
  EXPECT_EQ(other.TimeZones(), nullptr);
}

TEST(PackageService, AnUnreadableBoundaryFileReadInTheBackgroundIsTheSamePackageProblem) {
  BackgroundFixture f;
  WritePackagesWithTimeZones(f.Shipped(), "", "not a boundary file");
  auto service = f.MakeHeld();
  f.Count(service);
  service.Load(PackageService::TimeZoneLoad::Background);
  service.StartTimeZoneLoad();
  ASSERT_EQ(f.tasks.size(), 1u);
  f.tasks[0]();
  // A failed read raises Changed too: TimeZones stays null, but the report and the error count are
  // different now.
  EXPECT_EQ(f.changed, 2);
  EXPECT_EQ(service.TimeZones(), nullptr);

  ServiceFixture now;
  WritePackagesWithTimeZones(now.Shipped(), "", "not a boundary file");
  auto direct = now.Make();
  direct.Load();
  std::vector<std::string> problems;
  // The reason after the colon isn't spelled out here. The whole message is taken from the direct
  // load's log and looked up in the background one, so both paths must word it identically.
  for (const auto& message : now.log.Messages()) {
    if (message.find("Time-zone data can't be read (zones.awtz, tzdb.bin): ") !=
        std::string::npos) {
      problems.push_back(message);
    }
  }
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("Package problem: error: [tz] "));
  EXPECT_TRUE(f.log.Contains(problems[0]));
  EXPECT_EQ(service.Summary().Errors, direct.Summary().Errors);
  EXPECT_EQ(service.Report().Issues, direct.Report().Issues);
}

TEST(PackageService, WithoutARunnerTimeZonesLoadOnTheServicesOwnThread) {
  ServiceFixture f;
  WritePackagesWithTimeZones(f.Shipped(), "2099z");
  auto service = f.Make();
  std::promise<std::thread::id> published;
  auto done = published.get_future();
  // Load raises Changed while TimeZones is still null, hence the check: without it the promise
  // would be met too early and a second set_value would throw. The handler runs on the raising
  // thread, so the stored id is the publisher's.
  service.Changed().Subscribe([&] {
    if (service.TimeZones()) published.set_value(std::this_thread::get_id());
  });
  service.Load(PackageService::TimeZoneLoad::Background);
  service.StartTimeZoneLoad();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  service.Stop();
  EXPECT_EQ(service.TimeZones()->Boundaries().Release(), "2099z");
}

}  // namespace
}  // namespace aislewing::ife
