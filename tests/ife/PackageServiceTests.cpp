#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "ife/PackageService.hpp"
#include "registry/AirlineEntry.hpp"
#include "support/CapturedLog.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

namespace fs = std::filesystem;
using test::PackageWriter;

struct ServiceFixture {
  test::TempDir dir;
  test::CapturedLog log;
  flight::BridgeSettingsStore settings{dir.Path() / "data"};

  PackageService Make(PackageService::Configuration options = {}) {
    if (!options.ShippedPackages) options.ShippedPackages = (dir.Path() / "shipped").string();
    options.BridgeVersion = "1.0.0";
    return PackageService(std::move(options), settings, log.MakeLogger());
  }
  fs::path Shipped() const { return dir.Path() / "shipped"; }
};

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
  options.ShippedPackages = "";
  options.ProgramFolder = "rel/program";
  EXPECT_EQ(f.Make(options).ShippedDir(), "rel/program/packages");
}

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
  EXPECT_EQ(ToJson(options.Systems),
            R"([{"id":"generic","name":"Zulu","note":null},)"
            R"({"id":"zed","name":"Alpha","note":"A, B"},{"id":"mid","name":"beta","note":null}])");
  EXPECT_EQ(ToJson(options.Guis),
            R"([{"id":"a","name":"Gui A","system":"zed","airline":null,"default":true},)"
            R"({"id":"b","name":"b","system":"generic","airline":null,"default":false}])");
}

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

}  // namespace
}  // namespace aislewing::ife
