/*
 * Writes package folders to disk, loads them as one catalog and checks what comes out: the status
 * and problems of packages, the issue list and the merged registries. A test lays out its folders,
 * links and file times first and calls Load last, since a catalog describes the disk as it was
 * when loaded. Many expectations compare whole issue lines in order, so a change of wording, or of
 * the order in which loading makes its checks, fails here. The numbers in them follow from the
 * entries a test generates, so the two have to change together. The last test loads no catalog and
 * checks the zip that PackageWriter makes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "registry/CatalogFixture.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::registry::test {
namespace {

namespace fs = std::filesystem;

class PackageCatalogTest : public CatalogFixture {};

// Add writes below the packages root, so a folder name is a path relative to it. The expected
// order puts folder a before folder B, which a plain byte comparison would reverse.
TEST_F(PackageCatalogTest, ScansRootsTwoLevelsDeepInNameOrder) {
  Add(PackageWriter("b-pack", "data"), "B");
  Add(PackageWriter("a-pack", "data"), "a");
  Add(PackageWriter("deep", "data"), "group/inner");
  // This package sits three levels below the root (group, inner2, x), one more than the scan goes.
  // It must be missing from the result without raising an issue.
  Add(PackageWriter("too-deep", "data"), "group/inner2/x");
  // A root that is a package itself: its sub-folders are not looked into.
  PackageWriter("rooted", "data").WriteFolder(Dir("single"));
  // The path climbs out of packages, so this one lands in the single root, where the root's own
  // manifest must end the search.
  Add(PackageWriter("hidden", "data"), "../single/sub");

  const auto catalog = Load({{Dir("packages").string(), "shipped"},
                             {Dir("single").string(), "extra"},
                             {Dir("missing").string(), "extra"}});
  EXPECT_EQ(Ids(*catalog),
            (Lines{"a-pack:loaded", "b-pack:loaded", "deep:loaded", "rooted:loaded"}));
  // The missing folder stays in Roots as it was given and costs no issue; a root that doesn't
  // exist is simply empty.
  EXPECT_EQ(catalog->Roots,
            (Lines{Dir("packages").string(), Dir("single").string(), Dir("missing").string()}));
  EXPECT_EQ(Info(*catalog, "rooted").Origin, "extra");
  EXPECT_EQ(Info(*catalog, "rooted").Path, Dir("single").string());
  // The streamed text is evaluated only when the expectation fails, so front() isn't called while
  // the list is empty.
  EXPECT_TRUE(catalog->Issues.empty()) << IssueLines(*catalog).front();
}

// One bad manifest per folder, each with a single fault, so that the message tells which check
// refused it.
TEST_F(PackageCatalogTest, RefusesBadManifests) {
  struct Case {
    const char* folder;
    std::string manifest;
    const char* message;
  };
  // The folder names sort in table order, which lets Issues[i] be matched with cases[i] below; a
  // new case needs the next name in the row. A missing schemaVersion is reported as 0 and a
  // missing id as empty text, and types are told apart by letter case, so "Data" is unknown.
  const Case cases[] = {
      {"c01", "null", "Manifest is empty."},
      {"c02", R"({"schemaVersion":2,"id":"x","type":"data","version":"1"})",
       "Manifest schemaVersion 2 isn't supported (this bridge reads 1)."},
      {"c03", R"({"id":"x","type":"data","version":"1"})",
       "Manifest schemaVersion 0 isn't supported (this bridge reads 1)."},
      {"c04", R"({"schemaVersion":1,"id":"My-Pack","type":"data","version":"1"})",
       "Package ID 'My-Pack' is missing or not lower-case letters, digits, dots and dashes."},
      {"c05", R"({"schemaVersion":1,"type":"data","version":"1"})",
       "Package ID '' is missing or not lower-case letters, digits, dots and dashes."},
      {"c06", R"({"schemaVersion":1,"id":"x6","type":"Data","version":"1"})",
       "Unknown package type 'Data'."},
      {"c07", R"({"schemaVersion":1,"id":"x7","type":"data","version":"1.2.3.4"})",
       "Version '1.2.3.4' isn't major.minor.patch."},
      {"c08", R"({"schemaVersion":1,"id":"x8","type":"data","version":"1.2.3-"})",
       "Version '1.2.3-' isn't major.minor.patch."},
  };
  // RawManifest stands in for the manifest the writer would make, so the id x and the type data
  // given here appear in no expectation.
  for (const auto& c : cases) Add(PackageWriter("x", "data").RawManifest(c.manifest), c.folder);
  // The object is cut off after its first member, so it fails as JSON before any field can be
  // checked.
  Add(PackageWriter("x", "data").RawManifest("{\"schemaVersion\":1,"), "c09");
  // One byte more than a manifest may have.
  Add(PackageWriter("x", "data").RawManifest(std::string(RegistryJson::ManifestMaxBytes + 1, ' ')),
      "c10");
  const auto catalog = Load();
  // An assertion rather than an expectation, because the loops and indexes below would read past
  // the end of a shorter list. The two extra issues belong to c09 and c10.
  ASSERT_EQ(catalog->Issues.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& issue = catalog->Issues[i];
    EXPECT_EQ(issue.Severity, "error");
    EXPECT_EQ(issue.File, "aislewing-package.json");
    EXPECT_EQ(issue.Message, cases[i].message);
  }
  EXPECT_EQ(catalog->Issues[0].Package, "c01");  // no manifest id: the folder name
  // An id that is refused still names the package in its issue; the folder name c04 is used only
  // when there is no id to show.
  EXPECT_EQ(catalog->Issues[3].Package, "My-Pack");
  EXPECT_TRUE(catalog->Issues[std::size(cases)].Message.starts_with("Manifest can't be read: "));
  EXPECT_TRUE(
      catalog->Issues[std::size(cases) + 1].Message.starts_with("Manifest can't be read: "));
  // A package whose manifest gives nothing is still listed, with placeholders for type and version
  // and the folder name as its name. Its problem text equals the message of the issue.
  const auto& unreadable = Info(*catalog, "c01");
  EXPECT_EQ(unreadable.Type, "unknown");
  EXPECT_EQ(unreadable.Version, "?");
  EXPECT_EQ(unreadable.Name, "c01");
  EXPECT_EQ(unreadable.Status, "invalid");
  EXPECT_EQ(unreadable.Problems, (Lines{"Manifest is empty."}));
}

TEST_F(PackageCatalogTest, AManifestIsOneFileOfExactlyThatName) {
  // Two spellings of the name: neither is read.
  const auto twice = Add(PackageWriter("twice", "airline"), "twice");
  // The scratch folder lies outside the scanned root and only supplies a manifest to copy. Were
  // one of the copies read, a core package of version 99.0.0 would turn up in the list.
  PackageWriter("core", "core", "99.0.0").WriteFolder(Dir("scratch"));
  // Needs a file system that tells letter case apart: elsewhere the target would already exist and
  // copy_file would throw.
  fs::copy_file(Dir("scratch") / "aislewing-package.json", twice / "AISLEWING-PACKAGE.JSON");
  // A folder of that name is a folder like any other, looked inside.
  Add(PackageWriter("inside", "data"), "outer/aislewing-package.json");
  // Only another spelling: no manifest here.
  fs::create_directories(Dir("packages/upper"));
  // The folder upper holds only this spelling, so it must show up neither among the packages nor
  // among the issues.
  fs::copy_file(Dir("scratch") / "aislewing-package.json",
                Dir("packages/upper/AISLEWING-PACKAGE.JSON"));

  const auto catalog = Load();
  // The refused package comes first although the folder outer sorts before twice: invalid packages
  // are listed ahead of the others.
  EXPECT_EQ(Ids(*catalog), (Lines{"twice:invalid", "inside:loaded"}));
  const std::string message =
      "Manifest is ambiguous: the folder holds AISLEWING-PACKAGE.JSON, aislewing-package.json, "
      "names that differ only in letter case.";
  // The same message has to reach the user twice, as an issue of the catalog and as a problem of
  // the package.
  const CatalogIssue expected{"error", "twice", "aislewing-package.json", message};
  EXPECT_EQ(IssueLines(*catalog), Lines{expected.ToString()});
  EXPECT_EQ(Info(*catalog, "twice").Problems, Lines{message});
  EXPECT_EQ(Info(*catalog, "inside").Path, Dir("packages/outer/aislewing-package.json").string());
}

TEST_F(PackageCatalogTest, KeepsTheHighestVersionAndTheLaterCopyOfEqualOnes) {
  // Compared as text, 1.2.0 would beat 1.10.0; the parts have to be compared as numbers.
  Add(PackageWriter("p", "data", "1.2.0"), "p1");
  Add(PackageWriter("p", "data", "1.10.0"), "p2");
  // A pre-release ranks below the release with the same numbers, so 2.0.0-beta loses to 2.0.0.
  Add(PackageWriter("q", "data", "2.0.0-beta"), "q1");
  Add(PackageWriter("q", "data", "2.0.0"), "q2");
  // Equal versions in two roots: the copy in the root that is given later, installed, has to win.
  PackageWriter("s", "data", "1.0.0").WriteFolder(Dir("shipped/s"));
  PackageWriter("s", "data", "1.0.0").WriteFolder(Dir("installed/s"));
  // The installed folder is passed twice with different origins, so its one package is found twice
  // at the same path.
  const auto catalog = Load({{Dir("packages").string(), "shipped"},
                             {Dir("shipped").string(), "shipped"},
                             {Dir("installed").string(), "installed"},
                             {Dir("installed").string(), "extra"}});
  // Keyed by path, so the two finds of installed/s share one slot and the later in the list
  // overwrites the earlier. That path is therefore checked by the loop further down, not through
  // this map.
  std::map<std::string, std::pair<std::string, Lines>> byPath;
  for (const auto& info : catalog->Packages) byPath[info.Path] = {info.Status, info.Problems};
  const auto superseded = [&](const fs::path& loser, const std::string& text) {
    EXPECT_EQ(byPath[loser.string()].first, "superseded");
    EXPECT_EQ(byPath[loser.string()].second, Lines{text});
  };
  superseded(Dir("packages/p1"),
             "Superseded by version 1.10.0 in " + Dir("packages/p2").string() + ".");
  superseded(Dir("packages/q1"),
             "Superseded by version 2.0.0 in " + Dir("packages/q2").string() + ".");
  superseded(Dir("shipped/s"),
             "Superseded by version 1.0.0 in " + Dir("installed/s").string() + ".");
  // One folder through two roots: the copy found later wins, so the loser names its own path.
  EXPECT_EQ(catalog->Packages.size(), 7u);
  // Seven packages are p1, p2, q1, q2, shipped/s and installed/s twice. Among the three called s
  // exactly one may be loaded, and it must carry the origin of the last root.
  std::size_t loadedS = 0;
  for (const auto& info : catalog->Packages) {
    if (info.Id == "s" && info.Status == "loaded") {
      ++loadedS;
      EXPECT_EQ(info.Origin, "extra");
    }
    if (info.Id == "s" && info.Path == Dir("installed/s").string() && info.Status != "loaded") {
      EXPECT_EQ(info.Problems,
                Lines{"Superseded by version 1.0.0 in " + Dir("installed/s").string() + "."});
    }
  }
  EXPECT_EQ(loadedS, 1u);
  // Being superseded is a normal state, told in the package's problems and not as an issue.
  EXPECT_TRUE(catalog->Issues.empty());
}

// Folder names and folder times are set against each other: z-first is older but sorts last, so
// ordering by name would make the wrong package win.
TEST_F(PackageCatalogTest, InstalledAirlinePackagesAreOrderedByFolderTime) {
  // Both packages contribute the same portal p and the same airline EXA, so whichever ranks higher
  // replaces the other's entries.
  const auto portal = [](const char* package) {
    return PackageWriter(package, "airline")
        .Member("name", std::string("\"") + package + " name\"")
        .Registry("portals.json", "portals", R"([{"id":"p"}])")
        .Registry("airlines.json", "airlines", R"([{"icao":"EXA","name":"Example Air"}])");
  };
  portal("first").WriteFolder(Dir("installed/z-first"));
  portal("second").WriteFolder(Dir("installed/a-second"));
  CatalogLoadOptions options;
  // Fixed times, 10 s for z-first and 20 s for the other, keep the result free of how fast the
  // folders were written.
  options.FolderTime = [](const fs::path& folder) -> std::optional<fs::file_time_type> {
    if (folder.filename() == "z-first") return fs::file_time_type(std::chrono::seconds(10));
    return fs::file_time_type(std::chrono::seconds(20));
  };
  aislewing::test::ManualClock clock;
  // The options hold a plain pointer, so the clock has to live at least until Load returns.
  options.Clock = &clock;
  const auto catalog =
      Load({{Dir("installed").string(), "installed"}}, std::nullopt, "1.0.0", options);
  EXPECT_EQ(catalog->LoadedAt, clock.UtcNow());
  const auto* winner = catalog->Registries.Portals.Find("p");
  ASSERT_NE(winner, nullptr);
  EXPECT_EQ(winner->Package, "second");
  EXPECT_EQ(winner->Priority, 300002);
  EXPECT_TRUE(catalog->Issues.empty());  // different priorities: no same-layer warning
  // The loser tells what it lost and to whom. The airline is listed by name and code, while the
  // portal, replaced as well, isn't.
  EXPECT_EQ(Info(*catalog, "first").Replaced, Lines{"Example Air (EXA): replaced by second name"});
  EXPECT_TRUE(Info(*catalog, "second").Replaced.empty());
}

// Here no FolderTime is supplied, so the order comes from the real folders on disk.
TEST_F(PackageCatalogTest, InstallOrderIsWhenTheFolderWasMadeWhateverWasWrittenLater) {
  const auto portal = [](const char* package) {
    return PackageWriter(package, "airline").Registry("portals.json", "portals", R"([{"id":"p"}])");
  };
  // The order of these two writes is the point of the test: z-first must be made first. By name it
  // would come last and win.
  const auto first = portal("first").WriteFolder(Dir("installed/z-first"));
  portal("second").WriteFolder(Dir("installed/a-second"));
  // Saving a file in the older package changes its folder's modification time, not its age.
  fs::last_write_time(first, fs::file_time_type::clock::now() + std::chrono::hours(24));
  const auto catalog = Load({{Dir("installed").string(), "installed"}});
  const auto* winner = catalog->Registries.Portals.Find("p");
  ASSERT_NE(winner, nullptr);
  EXPECT_EQ(winner->Package, "second");
  EXPECT_EQ(winner->Priority, 300002);

  // Where the file system keeps no birth time, the installer's record says it.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                  std::chrono::nanoseconds(5);
  // Writes the record and reads it back as a file clock time. The odd five nanoseconds show that
  // nothing below the second is lost on the way.
  temp_.Write("recorded/.aislewing-installed", PackageCatalog::InstallTimeText(at));
  EXPECT_EQ(PackageCatalog::RecordedInstallTime(Dir("recorded")),
            std::chrono::file_clock::from_sys(at));
  // Nothing at all, digits followed by a letter, a lone sign and a leading blank: a record that
  // isn't wholly a number gives no time, not a partly read one.
  for (const char* bad : {"", "12x", "-", " 12"}) {
    temp_.Write("bad/.aislewing-installed", bad);
    EXPECT_EQ(PackageCatalog::RecordedInstallTime(Dir("bad")), std::nullopt) << bad;
  }
  // A folder without the record gives no time either.
  EXPECT_EQ(PackageCatalog::RecordedInstallTime(Dir("installed/z-first")), std::nullopt);
}

TEST_F(PackageCatalogTest, CoreRangesDependenciesAndTakedowns) {
  // The bridge is version 1.9.5 here, so a minimum of 2.0.0 is out of reach.
  Add(PackageWriter("new-only", "data").Member("core", R"({"min":"2.0.0"})"), "c1");
  // The upper bound is exclusive: 1.9.5 isn't below 1.9.5, so the package is refused.
  Add(PackageWriter("old-only", "data").Member("core", R"({"below":"1.9.5"})"), "c2");
  // A bound that doesn't parse as a version is left out of the test, and no issue is raised for
  // it.
  Add(PackageWriter("bad-min", "data").Member("core", R"({"min":"soon"})"), "c3");
  // A chain: a needs b, b needs c, and c isn't installed. b drops out first, and only then does a
  // lose its dependency, so dependencies have to be tested again after a package is dropped.
  Add(PackageWriter("a", "data").Member("dependencies", R"([{"id":"b"}])"), "d1");
  Add(PackageWriter("b", "data").Member("dependencies", R"([{"id":"c"}])"), "d2");
  Add(PackageWriter("old", "data", "1.5.0"), "d3");
  // The id is matched ignoring letter case, so OLD finds the package old, but 1.5.0 is below the
  // minimum. The warning repeats the id as this manifest spells it.
  Add(PackageWriter("wants-new", "data")
          .Member("dependencies", R"([{"id":"OLD","minVersion":"2.0.0"}])"),
      "d4");
  Add(PackageWriter("core", "core"), "t0");
  Add(PackageWriter("victim", "system"), "t1");
  Add(PackageWriter("leans-on-victim", "system").Member("dependencies", R"([{"id":"victim"}])"),
      "t2");
  // The first takedown matches ignoring case, and the second is refused because core can't be
  // taken down. The third names a registry but no entry, and the expected issues hold nothing
  // about it.
  Add(PackageWriter("takedowns", "data")
          .Member("takedowns", R"([{"package":"VICTIM","reason":"withdrawn by its author"},
                                   {"package":"core"},{"registry":"guis"}])"),
      "t3");
  // From a system package the takedown is ignored with a warning, so old stays loaded.
  Add(PackageWriter("sys-takedown", "system").Member("takedowns", R"([{"package":"old"}])"), "t4");
  const auto catalog = Load({}, std::nullopt, "1.9.5");
  EXPECT_EQ(Info(*catalog, "new-only").Status, "incompatible");
  EXPECT_EQ(Info(*catalog, "old-only").Status, "incompatible");
  EXPECT_EQ(Info(*catalog, "bad-min").Status, "loaded");
  EXPECT_EQ(Info(*catalog, "a").Status, "missing-dependency");
  EXPECT_EQ(Info(*catalog, "old").Status, "loaded");
  EXPECT_EQ(Info(*catalog, "core").Status, "loaded");
  EXPECT_EQ(Info(*catalog, "victim").Status, "taken-down");
  EXPECT_EQ(Info(*catalog, "victim").Problems,
            Lines{"Taken down by takedowns: withdrawn by its author."});
  EXPECT_EQ(Info(*catalog, "leans-on-victim").Status, "missing-dependency");
  // The lines show the stages of loading: who may take down, version ranges, dependencies that are
  // absent or too old, then packages that lean on a dropped one. Takedowns are applied after that,
  // and dependencies are tested once more, which is how leans-on-victim falls last.
  EXPECT_EQ(IssueLines(*catalog),
            (Lines{
                "warning: [sys-takedown] aislewing-package.json: Takedowns are only honoured in "
                "data packs (PKG-09); ignored.",
                "warning: [new-only] Needs Aislewing 2.0.0 or later (this is 1.9.5).",
                "warning: [old-only] Made for Aislewing before 1.9.5 (this is 1.9.5).",
                "warning: [b] Needs package c, which isn't installed.",
                "warning: [wants-new] Needs OLD 2.0.0 or later (installed: 1.5.0).",
                "warning: [a] Needs package b, which isn't loaded (missing-dependency).",
                "warning: [takedowns] aislewing-package.json: Can't take down the core package "
                "core.",
                "warning: [leans-on-victim] Needs package victim, which isn't loaded (taken-down).",
            }));
  // A bridge without a version tests no range; 0.0.0 is below every parsing minimum.
  EXPECT_EQ(Info(*Load({}, std::nullopt, "dev"), "new-only").Status, "loaded");
  EXPECT_EQ(Info(*Load({}, std::nullopt, "0.0.0"), "new-only").Status, "incompatible");
}

TEST_F(PackageCatalogTest, ReadsRegistryFilesAndReportsEnvelopeAndElementErrors) {
  const auto envelope = [](const std::string& body) { return "{" + body + "}"; };
  // File only writes a file, ListRegistry only names one in the manifest, and Registry does both.
  // elements.json is therefore the first one listed, and its issues come before those of the files
  // written ahead of it.
  Add(PackageWriter("data", "data")
          .File("array.json", "[]")
          .File(
              "schema-text.json",
              envelope(R"("schemaVersion":"1","dataVersion":"d0","registry":"maps","entries":[])"))
          .File("schema-two.json", envelope(R"("schemaVersion":2,"registry":"maps","entries":[])"))
          .File("registry.json",
                envelope(
                    R"("schemaVersion":1,"dataVersion":" d1 ","registry":"Airlines","entries":[])"))
          .File("no-entries.json", envelope(R"("schemaVersion":1,"registry":"maps","Entries":[])"))
          .File("videos.json",
                envelope(R"("schemaVersion":1,"registry":"safetyVideos","entries":[])"))
          .File("broken.json", "{\"schemaVersion\":1,")
          .Registry(
              "elements.json", "airlines",
              R"([{"id":"ABC"}, 5, {"icao":"  abc "}, {"icao":"ABC","iata":"XY"}, {"icao":" "}])")
          .ListRegistry("array.json")
          .ListRegistry("schema-text.json")
          .ListRegistry("schema-two.json")
          .ListRegistry("registry.json")
          .ListRegistry("no-entries.json")
          .ListRegistry("videos.json")
          .ListRegistry("broken.json")
          .ListRegistry("missing.json")
          .ListRegistry("sub"),
      "data");
  // The listed name sub exists, but as a folder; it is reported in the same words as a file that
  // isn't there.
  fs::create_directories(Dir("packages/data/sub"));
  const auto catalog = Load();
  const auto lines = IssueLines(*catalog);
  ASSERT_EQ(lines.size(), 13u) << ::testing::PrintToString(lines);
  // The number is the zero-based place in the file and counts skipped elements too: {"id":"ABC"}
  // is entries[0], the bare 5 is entries[1] and the blank icao is entries[4].
  EXPECT_EQ(lines[0], "error: [data] elements.json: entries[0] has no icao; skipped.");
  EXPECT_EQ(lines[1], "error: [data] elements.json: entries[1] isn't an object.");
  // "  abc " and "ABC" are one key once blanks and letter case are set aside. The warning shows
  // the later spelling.
  EXPECT_EQ(lines[2],
            "warning: [data] elements.json: airlines entry ABC appears twice in this file; the "
            "later one wins.");
  EXPECT_EQ(lines[3], "error: [data] elements.json: entries[4] has no icao; skipped.");
  EXPECT_EQ(lines[4], "error: [data] array.json: A registry file must be a JSON object.");
  // The file does have a schemaVersion, but as the text "1"; a value that isn't a number is
  // reported as missing.
  EXPECT_EQ(lines[5],
            "error: [data] schema-text.json: schemaVersion missing isn't supported (this bridge "
            "reads 1); file skipped.");
  EXPECT_EQ(lines[6],
            "error: [data] schema-two.json: schemaVersion 2 isn't supported (this bridge reads 1); "
            "file skipped.");
  // Registry names are matched with their letter case, so Airlines isn't airlines. In the same way
  // the member Entries of no-entries.json doesn't count as entries.
  EXPECT_EQ(lines[7],
            "error: [data] registry.json: Unknown registry 'Airlines'; expected one of airlines, "
            "systems, guis, maps, safetyVideos, portals, aircraftProfiles, aircraftTypes, "
            "seatMaps, branding.");
  EXPECT_EQ(lines[8], "error: [data] no-entries.json: Missing the entries array.");
  EXPECT_EQ(lines[9],
            "error: [data] videos.json: A data package can't contribute to the safetyVideos "
            "registry (03 §2, PKG-08); file skipped.");
  EXPECT_TRUE(lines[10].starts_with("error: [data] broken.json: Can't be read: ")) << lines[10];
  EXPECT_EQ(lines[11],
            "error: [data] missing.json: Registry file listed in the manifest doesn't exist.");
  EXPECT_EQ(lines[12], "error: [data] sub: Registry file listed in the manifest doesn't exist.");
  // Both ABC entries reached registration; the key keeps its first (trimmed) text.
  const auto& info = Info(*catalog, "data");
  // Entries counts what was registered, repeats included, so it is 2 while the merged registry
  // holds a single airline. The value comes from the later entry, the key text from the first.
  EXPECT_EQ(info.Entries, 2);
  EXPECT_EQ(info.DataVersion, "d1");  // a refused registry name still gives the file's version
  ASSERT_EQ(catalog->Registries.Airlines.size(), 1u);
  EXPECT_EQ(catalog->Registries.Airlines.begin()->first, "abc");
  EXPECT_EQ(catalog->Registries.Airlines.begin()->second.Entry.Iata, "XY");
}

// The flood makes 1499 issues: 1200 elements that aren't objects and 299 repeats of the key a. The
// first 1000 are listed and the remaining 499 only counted.
TEST_F(PackageCatalogTest, AFileListsItsFirstThousandIssuesAndCountsTheRest) {
  std::string entries;
  for (int i = 0; i < 1200; ++i) entries += "1,";
  // The text ends with a comma before the closing bracket, and the expectations below rely on the
  // reader accepting that.
  for (int i = 0; i < 300; ++i) entries += R"({"id":"a"},)";
  Add(PackageWriter("flood", "data")
          .Registry("flood.json", "portals", "[" + entries + "]")
          .Registry("small.json", "portals", R"([2,{"id":"b"},{"id":"b"}])"),
      "flood");
  const auto catalog = Load();
  // The cap, its count line, and the two issues of small.json, whose own count starts afresh.
  ASSERT_EQ(catalog->Issues.size(), PackageCatalog::MaxIssuesPerFile + 1 + 2);
  EXPECT_EQ(catalog->Issues[999].Message, "entries[999] isn't an object.");
  EXPECT_EQ(catalog->Issues[1000].ToString(),
            "error: [flood] flood.json: Only the first 1000 issues of this file are listed; 499 "
            "more were found.");
  EXPECT_EQ(IssueLines(*catalog)[1001], "error: [flood] small.json: entries[0] isn't an object.");
  // 300 entries with the key a and two with the key b; repeats count as well.
  EXPECT_EQ(Info(*catalog, "flood").Entries, 302);  // every keyed entry is registered
}

// Repeats are told among many keys, ignoring case and surrounding blanks, and only within a file.
TEST_F(PackageCatalogTest, AKeyRepeatedInAFileIsToldAmongManyKeys) {
  std::string entries;
  for (int i = 0; i < 600; ++i) entries += R"({"id":"p)" + std::to_string(i) + R"("},)";
  // P5 repeats p5 in another case and " p599 " repeats p599 with blanks around it, while p600 is
  // new. With p0 to p599 that makes 601 different keys, and p1 in b.json is no repeat because it
  // stands in another file.
  entries += R"({"id":"P5"},{"id":" p599 "},{"id":"p600"})";
  Add(PackageWriter("many", "data")
          .Registry("a.json", "portals", "[" + entries + "]")
          .Registry("b.json", "portals", R"([{"id":"p1"}])"),
      "many");
  const auto catalog = Load();
  EXPECT_EQ(IssueLines(*catalog),
            (Lines{"warning: [many] a.json: portals entry P5 appears twice in this file; the later "
                   "one wins.",
                   "warning: [many] a.json: portals entry p599 appears twice in this file; the "
                   "later one wins."}));
  EXPECT_EQ(catalog->Registries.Portals.size(), 601u);
}

// Checks made after every package is read find faults of one file too: airline GUIs that name no
// airline, and airlines that all claim one IATA code. The file's first issues count against the
// same cap, so the later ones join its count line rather than starting a second list.
TEST_F(PackageCatalogTest, IssuesFoundAfterTheFileIsReadStayUnderItsCap) {
  // One element more than the cap, 1001 in all, none of them an object. Reading the file alone
  // therefore fills its list and starts its count line.
  std::string guis = "1";
  for (std::size_t i = 1; i <= PackageCatalog::MaxIssuesPerFile; ++i) guis += ",1";
  std::string airlines;
  for (int i = 0; i < 1200; ++i) {
    // Adds 1200 GUIs without an airline, whose fault is found only later. The count line thus has
    // to end at 1 + 1200 = 1201.
    guis += R"(,{"id":"g)" + std::to_string(i) + R"("})";
    // 1200 airlines share the code XX. The first one claims it freely, so 1199 clash: 1000 are
    // listed and 199 counted.
    airlines +=
        std::string(i == 0 ? "" : ",") + R"({"icao":"A)" + std::to_string(i) + R"(","iata":"XX"})";
  }
  Add(PackageWriter("gui-flood", "airline").Registry("guis.json", "guis", "[" + guis + "]"),
      "gui-flood");
  Add(PackageWriter("iata-flood", "airline")
          .Registry("airlines.json", "airlines", "[" + airlines + "]"),
      "iata-flood");
  const auto catalog = Load();
  std::map<std::string, std::size_t> perFile;
  // Issues that name no file are grouped under the empty name, apart from the two files checked
  // below.
  for (const auto& issue : catalog->Issues) ++perFile[issue.File.value_or("")];
  EXPECT_EQ(perFile["guis.json"], PackageCatalog::MaxIssuesPerFile + 1);
  EXPECT_EQ(perFile["airlines.json"], PackageCatalog::MaxIssuesPerFile + 1);
  const auto lines = IssueLines(*catalog);
  EXPECT_EQ(lines[0], "error: [gui-flood] guis.json: entries[0] isn't an object.");
  // The count line stands where the file's reading ended, brought up to date afterwards.
  EXPECT_EQ(lines[1000],
            "error: [gui-flood] guis.json: Only the first 1000 issues of this file are listed; "
            "1201 more were found.");
  // Searched for by its text, since its place in the list isn't part of what is tested; it must
  // occur exactly once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "warning: [iata-flood] airlines.json: Only the first 1000 issues of this "
                       "file are listed; 199 more were found."),
            1);
  // A contested IATA code costs an airline nothing but the warning: all 1200 stay registered.
  EXPECT_EQ(catalog->Registries.Airlines.size(), 1200u);
}

TEST_F(PackageCatalogTest, AFileIsReadUpToItsEntryCapAndSaysHowManyWereLeftOut) {
  std::string entries = R"({"id":"first"},)";
  // Starts at 1 because the entry "first" already takes one place. The filler ends exactly at the
  // cap of 65536, so late and later are the two left out.
  for (std::size_t i = 1; i < PackageCatalog::MaxEntriesPerFile; ++i) entries += "1,";
  entries += R"({"id":"late"},{"id":"later"})";
  Add(PackageWriter("flood", "data").Registry("flood.json", "portals", "[" + entries + "]"),
      "flood");
  const auto catalog = Load();
  const auto lines = IssueLines(*catalog);
  // 1000 listed issues, their count line and the warning about left-out entries, which has to
  // appear although the file's issue list is full.
  ASSERT_EQ(lines.size(), PackageCatalog::MaxIssuesPerFile + 2);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning: [flood] flood.json: Only the first 65536 entries of this file are "
                      "read; 2 more were left out."),
            lines.end());
  EXPECT_EQ(Info(*catalog, "flood").Entries, 1);
  EXPECT_EQ(catalog->Registries.Portals.size(), 1u);
}

// The listed paths try parent folders, an absolute path, an empty one, an embedded null character,
// a symlink and the folder itself. The single good one is written with a backslash.
TEST_F(PackageCatalogTest, ListedPathsStayInsideThePackageFolder) {
  const std::string maps = PackageWriter::RegistryFile("maps", R"([{"id":"m"}])");
  Add(PackageWriter("pack", "data")
          .File("maps.json", maps)
          .File("sub/inner.json", maps)
          .Member("registries", R"(["../Pack/maps.json", "/etc/passwd", "", "maps.json\u0000x",
                                    "link/maps.json", "sub\\inner.json", "."])"),
      "pack");
  // A sibling folder whose name starts like the package's (as the plain text test would let
  // through), and a symlink that leads out of the package.
  Add(PackageWriter("sibling", "data").File("maps.json", maps), "Pack");
  aislewing::test::TempDir outside;
  outside.Write("maps.json", maps);
  // As text, link/maps.json stays inside the package and the file it leads to exists. Only
  // resolving the link shows that it points elsewhere.
  fs::create_directory_symlink(outside.Path(), Dir("packages/pack/link"));
  const auto catalog = Load();
  Lines refusals;
  for (const auto& issue : catalog->Issues) {
    // Reading File without a test relies on each issue of this package naming the listed path it
    // is about.
    if (issue.Package == "pack") refusals.push_back(*issue.File + " -> " + issue.Message);
  }
  const std::string refused = "Registry path points outside the package.";
  // The length 11 is passed because a string built from the bare literal would end at the null:
  // nine characters of maps.json, the null and the x. The empty path shows as nothing before the
  // arrow.
  EXPECT_EQ(refusals, (Lines{"../Pack/maps.json -> " + refused, "/etc/passwd -> " + refused,
                             " -> " + refused, std::string("maps.json\0x", 11) + " -> " + refused,
                             "link/maps.json -> " + refused, ". -> " + refused}));
  EXPECT_EQ(Info(*catalog, "pack").Entries, 1);  // the backslash path was read
  // The entry keeps the path as the manifest wrote it, although the file was opened as
  // sub/inner.json.
  EXPECT_EQ(catalog->Registries.Maps.Find("m")->File, "sub\\inner.json");
}

TEST_F(PackageCatalogTest, SymlinksThatStayInsideThePackageAreFollowed) {
  // A relative link and an absolute one, both to a folder of the package, are read like the
  // files they name; a listed FIFO is no registry file (and is never waited on).
  Add(PackageWriter("pack", "data")
          .File("sub/maps.json", PackageWriter::RegistryFile("maps", R"([{"id":"m1"}])"))
          .File("sub/more.json", PackageWriter::RegistryFile("maps", R"([{"id":"m2"}])"))
          .Member("registries", R"(["rel/maps.json", "abs/more.json", "pipe.json"])"),
      "pack");
  // A relative target is resolved from the folder that holds the link, so "sub" means
  // packages/pack/sub.
  fs::create_directory_symlink("sub", Dir("packages/pack/rel"));
  // canonical gives an absolute path without links and needs the folder to exist, so this has to
  // come after Add.
  fs::create_directory_symlink(fs::canonical(Dir("packages/pack/sub")), Dir("packages/pack/abs"));
  // Opening a FIFO for reading waits until somebody writes to it, so a loader that opened this one
  // would hang the test. It has to look at the kind of file first.
  ASSERT_EQ(::mkfifo(Dir("packages/pack/pipe.json").c_str(), 0644), 0);
  const auto catalog = Load();
  EXPECT_EQ(IssueLines(*catalog),
            Lines{"error: [pack] pipe.json: Registry file listed in the manifest doesn't exist."});
  EXPECT_EQ(Info(*catalog, "pack").Entries, 2);
  // File holds the path through the link, as listed, not the place it resolves to.
  EXPECT_EQ(catalog->Registries.Maps.Find("m1")->File, "rel/maps.json");
  EXPECT_EQ(catalog->Registries.Maps.Find("m2")->File, "abs/more.json");
}

TEST_F(PackageCatalogTest, AnUnlistableFolderIsAWarningAndIsSkipped) {
  // The superuser can list a folder whatever its mode, so the warning would never come and the
  // test would fail for no fault of the loader.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions don't stop the superuser";
  Add(PackageWriter("ok", "data"), "ok");
  fs::create_directories(Dir("packages/locked/inner"));
  ::chmod(Dir("packages/locked").c_str(), 0);
  // The mode is put back right after loading, before an ASSERT can leave the test early with the
  // folder still locked.
  const auto catalog = Load();
  ::chmod(Dir("packages/locked").c_str(), 0755);
  ASSERT_EQ(catalog->Issues.size(), 1u);
  // The issue is about a folder in which no package was found, so it names neither a package nor a
  // file.
  EXPECT_FALSE(catalog->Issues[0].Package);
  EXPECT_FALSE(catalog->Issues[0].File);
  EXPECT_TRUE(catalog->Issues[0].Message.starts_with("Can't list " +
                                                     Dir("packages/locked").string() + ": "));
  EXPECT_EQ(Ids(*catalog), Lines{"ok:loaded"});
}

// Modules and reference data are keyed across packages. When core and a data pack give the same
// one, the data pack wins.
TEST_F(PackageCatalogTest, ModulesAndReferenceDataOfLoadedPackages) {
  Add(PackageWriter("core", "core")
          .Member("modules", R"([{"id":"map-a","kind":"map"},{"name":"no id"}])")
          .Member("referenceData", R"({"airports":"a.tsv","tzdb":"missing.bin","weather":"w",
                                       "timeZoneBoundaries":"../x"})")
          .File("a.tsv", "icao\n"),
      "core");
  // MAP-A is map-a in another case, so the two packages compete for one module, as they do for
  // airports.
  Add(PackageWriter("data", "data")
          .Member("modules", R"([{"id":"MAP-A"}])")
          .Member("referenceData", R"({"airports":"b.tsv"})")
          .File("b.tsv", "icao\n"),
      "data");
  // c.tsv is never written, yet the expected error is about the package type alone: a system
  // package is refused before its file is looked for.
  Add(PackageWriter("sys", "system").Member("referenceData", R"({"airports":"c.tsv"})"), "sys");
  const auto catalog = Load();
  EXPECT_EQ(IssueLines(*catalog),
            (Lines{"error: [core] missing.bin: The tzdb file listed in the manifest doesn't exist.",
                   "error: [core] aislewing-package.json: Unknown reference data 'weather'; "
                   "expected one of timeZoneBoundaries, tzdb, airports.",
                   "error: [core] ../x: Reference data path points outside the package.",
                   "warning: [data] aislewing-package.json: Module MAP-A is also provided by "
                   "core; using data.",
                   "error: [sys] aislewing-package.json: A system package can't provide reference "
                   "data (only core and data packs, REG-03); airports skipped."}));
  const auto& registries = catalog->Registries;
  // The value names the winning package, while the key keeps the spelling of the package that came
  // first. The module without an id is dropped with no issue.
  EXPECT_EQ(*registries.Modules.Find("map-a"), "data");
  EXPECT_EQ(registries.Modules.begin()->first, "map-a");
  const auto* airports = registries.ReferenceData.Find("airports");
  ASSERT_NE(airports, nullptr);
  EXPECT_EQ(airports->Package, "data");
  EXPECT_EQ(airports->File, "b.tsv");
  // File is the path as listed and Entry the full path it resolves to. The expected side goes
  // through canonical so that a link in the way to the test folder makes no difference.
  EXPECT_EQ(fs::path(airports->Entry), fs::canonical(Dir("packages/data/b.tsv")));
  // Only the reference data leaves a record of replacement; the module that data took over from
  // core is told by its warning alone.
  ASSERT_EQ(registries.Replaced.size(), 1u);
  EXPECT_EQ(registries.Replaced[0], (ReplacedEntry{"referenceData", "airports", "data", "core"}));
  EXPECT_EQ(Info(*catalog, "core").Modules, Lines{"map-a"});
}

TEST_F(PackageCatalogTest, LocalOverridesComeLastAsOnePseudoPackage) {
  Add(PackageWriter("core", "core").Registry("s.json", "systems", R"([{"id":"s"}])"), "core");
  Add(PackageWriter("x", "section"), "x");
  Add(PackageWriter("y", "section").RawManifest("null"), "y");
  aislewing::test::TempDir overrides;
  // Written in the opposite order to their names, so the result can't come from the order of
  // writing. S and s are the same key.
  overrides.Write("b.json", PackageWriter::RegistryFile("systems", R"([{"id":"S","name":"B"}])"));
  overrides.Write("A.json", PackageWriter::RegistryFile("systems", R"([{"id":"s","name":"A"}])"));
  overrides.Write("notes.txt", "not a registry file");
  const auto catalog = Load({}, overrides.Path());
  EXPECT_EQ(Ids(*catalog),
            (Lines{"y:invalid", "core:loaded", "x:loaded", "local-overrides:loaded"}));
  const auto& local = catalog->Packages.back();
  EXPECT_EQ(local.Type, "local");
  EXPECT_EQ(local.Version, "0.0.0");
  EXPECT_EQ(local.Name, "Local override files");
  EXPECT_EQ(local.Origin, "local");
  // Both override files add to the one pseudo package; notes.txt isn't read as a registry.
  EXPECT_EQ(local.Entries, 2);
  const auto* system = catalog->Registries.Systems.Find("s");
  EXPECT_EQ(system->Entry.Name, "B");  // b.json is read after A.json
  // Above the 300002 that an installed package gets in the tests before, so a local file wins over
  // packages from those roots.
  EXPECT_EQ(system->Priority, 400000);
  // An empty overrides folder adds no package.
  aislewing::test::TempDir empty;
  // The three left are y, core and x; a refused package still counts as listed.
  EXPECT_EQ(Load({}, empty.Path())->Packages.size(), 3u);
}

TEST_F(PackageCatalogTest, TakesDownEntriesEverywhereOrInOnePackage) {
  Add(PackageWriter("core", "core")
          .Registry("g.json", "guis", R"([{"id":"X","system":"s"},{"id":"y","system":"s"}])"),
      "core");
  // The first takedown names no package and so hits x in core and in the override files. The other
  // two are limited to one package each, and ids, entries and package names are all matched
  // ignoring case.
  Add(PackageWriter("pack", "data").Member("takedowns", R"([{"registry":"guis","entry":"x"},
                                   {"registry":"guis","entry":"Y","package":"CORE"},
                                   {"registry":"systems","entry":"z","package":"local-overrides"}])"),
      "pack");
  aislewing::test::TempDir overrides;
  overrides.Write("o.json", PackageWriter::RegistryFile("guis", R"([{"id":"x","system":"s"}])"));
  overrides.Write("p.json", PackageWriter::RegistryFile("systems", R"([{"id":"Z"}])"));
  const auto catalog = Load({}, overrides.Path());
  // Each line names the package and file that lost the entry and spells the entry as that file
  // does, not as the takedown does.
  EXPECT_EQ(IssueLines(*catalog),
            (Lines{"warning: [core] g.json: guis entry X is taken down by a data pack (PKG-09).",
                   "warning: [core] g.json: guis entry y is taken down by a data pack (PKG-09).",
                   "warning: [local-overrides] o.json: guis entry x is taken down by a data pack "
                   "(PKG-09).",
                   "warning: [local-overrides] p.json: systems entry Z is taken down by a data "
                   "pack (PKG-09)."}));
  // Taking down core's X must not let the x of the override file step into its place.
  EXPECT_TRUE(catalog->Registries.Guis.empty());
}

// The last value wins for both repeated members: the file counts as maps, not airlines, and gives
// b, not a. No issue is raised for the repeat.
TEST_F(PackageCatalogTest, ARepeatedEnvelopeMemberCountsOnceWithItsLastValue) {
  Add(PackageWriter("pack", "data")
          .File("m.json", R"({"schemaVersion":1,"registry":"airlines","registry":"maps",
                              "entries":[{"id":"a"}],"entries":[{"id":"b"}]})")
          .ListRegistry("m.json"),
      "pack");
  const auto catalog = Load();
  EXPECT_TRUE(catalog->Issues.empty());
  ASSERT_EQ(catalog->Registries.Maps.size(), 1u);
  EXPECT_NE(catalog->Registries.Maps.Find("b"), nullptr);
}

TEST_F(PackageCatalogTest, LoadingTheSameFoldersTwiceGivesEqualResults) {
  Add(PackageWriter("core", "core")
          .Registry("a.json", "airlines",
                    R"([{"icao":"ABC","fleet":[{"aircraftTypes":["A320"]}]}])")
          .Registry("b.json", "branding", R"([{"id":"generic","strings":{}}])"),
      "core");
  Add(PackageWriter("air", "airline")
          .Registry("a.json", "airlines", R"([{"icao":"ABC","name":"Abc Air","iata":"AB"}])")
          .Registry("g.json", "guis", R"([{"id":"g","system":"s","airline":"abc"}])"),
      "air");
  // A broken package makes sure that the two issue lists compared below aren't both empty.
  Add(PackageWriter("bad", "data").RawManifest("{"), "bad");
  const auto first = Load();
  const auto second = Load();
  EXPECT_EQ(first->Packages, second->Packages);
  EXPECT_EQ(first->Issues, second->Issues);
  EXPECT_TRUE(first->Registries == second->Registries);
  // The two ABC airlines merge into one entry; with the branding entry and the GUI that makes
  // three.
  EXPECT_EQ(first->Registries.EntryCount(), 3);
}

TEST(PackageWriter, WritesTheSamePackageAsAZip) {
  aislewing::test::TempDir dir;
  // The zip is made from the same writer object that is asked for its manifest text below, so the
  // two can be compared.
  const auto package = PackageWriter("p", "data").Registry("r/m.json", "maps", "[]");
  package.WriteZip(dir.Path() / "p.zip", "p/");
  int error = 0;
  zip_t* archive = zip_open((dir.Path() / "p.zip").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  Lines names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    // Copies the name into a string, because the returned pointer belongs to the archive and is
    // invalid after zip_close.
    names.push_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  ASSERT_EQ(zip_stat(archive, "p/aislewing-package.json", 0, &stat), 0);
  // size is the uncompressed length, so it can be compared with the text whatever compression the
  // writer uses.
  EXPECT_EQ(stat.size, package.ManifestText().size());
  zip_close(archive);
  // The prefix p/ stands before both names, and the manifest is the first entry.
  EXPECT_EQ(names, (Lines{"p/aislewing-package.json", "p/r/m.json"}));
}

}  // namespace
}  // namespace aislewing::registry::test
