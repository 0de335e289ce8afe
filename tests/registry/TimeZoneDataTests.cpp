/*
 * Checks how zone boundaries and a tz database work together to tell which offset a named zone has
 * at a moment and which zone a coordinate belongs to. The fixtures build both inputs in memory:
 * zone files that carry a footer rule are packed into a bundle, box-shaped zones become a boundary
 * file, and both are read back before a question is asked. Two of the boxes name zones the bundle
 * lacks, which drives the missing-zone answers and warnings. Later tests put the same bytes on
 * disk to open them by path or through registries, where problems come back as issues instead of
 * exceptions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/Gzip.hpp"
#include "registry/BoundaryTestShapes.hpp"
#include "registry/BoundaryWriter.hpp"
#include "registry/Registries.hpp"
#include "registry/TimeZoneData.hpp"
#include "registry/TzBundle.hpp"
#include "registry/TzifTestFiles.hpp"
#include "support/TempDir.hpp"

namespace aislewing::registry {
namespace {

using test::Box;
using test::MakeTzif;
using test::TzifContent;

// Builds a zone without transitions, so the footer rule decides its offsets. That is why Paris can
// answer "CEST" in summer although its type list holds just "CET".
TzifContent Ruled(std::int32_t stdSeconds, const char* stdName, const char* footer,
               std::int32_t dstSeconds = 0, const char* dstName = "") {
  TzifContent zoneFile;
  zoneFile.Types = {{stdSeconds, false, stdName}};
  if (*dstName != '\0') zoneFile.Types.push_back({dstSeconds, true, dstName});
  zoneFile.Footer = footer;
  return zoneFile;
}

// Footer offsets count westwards, opposite to the seconds beside them: "CET-1" goes with +3600 and
// "NST3:30" with -12600. The same reversal makes Etc/GMT-1 one hour ahead of UTC.
std::string Bundle() {
  return TzBundle::Encode(
      "2099z",
      {
          {"Europe/Paris", MakeTzif(Ruled(3600, "CET", "CET-1CEST,M3.5.0,M10.5.0/3"))},
          {"Europe/London", MakeTzif(Ruled(0, "GMT", "GMT0BST,M3.5.0/1,M10.5.0"))},
          {"Asia/Kathmandu", MakeTzif(Ruled(20700, "+0545", "<+0545>-5:45"))},
          {"America/St_Johns", MakeTzif(Ruled(-12600, "NST", "NST3:30NDT,M3.2.0,M11.1.0"))},
          {"Etc/GMT-1", MakeTzif(Ruled(3600, "+01", "<+01>-1"))},
      });
}

/// Paris and London side by side with a gap between them, Kathmandu far away, and zones the tz
/// database doesn't have.
std::vector<BoundaryShape> ZoneShapes() {
  // Boxes are west, south, east, north in degrees. London ends at longitude 0 and Paris starts at
  // 0.1, a gap of about 7 km at latitude 50.5, so both lie well inside a 30 km search from either
  // side.
  return {
      {"Europe/London", {Box(-5, 50, 0, 55)}},    {"Europe/Paris", {Box(0.1, 42, 8, 51)}},
      {"Asia/Kathmandu", {Box(80, 26, 88, 30)}},  {"Atlantis/Central", {Box(-40, 30, -30, 40)}},
      {"Atlantis/East", {Box(-30, 30, -20, 40)}},
  };
}

// The release differs from the bundle's version "2099z" in the case of its last letter, so the
// tests can tell which of the two a value came from.
TimeZoneData MakeData(const std::string& release = "2099Z") {
  std::istringstream boundaryFile(BoundaryWriter::Write(release, 10000, ZoneShapes()));
  std::istringstream bundle(Bundle());
  return TimeZoneData(TimeZoneBoundaries::Read(boundaryFile), TzDatabase::Read(bundle));
}

const DateTimeOffset Summer = DateTimeOffset::FromParts(2031, 7, 1, 12, 0, 0);
const DateTimeOffset Winter = DateTimeOffset::FromParts(2031, 1, 15, 12, 0, 0);

TEST(TimeZoneData, OffsetOfAZoneAtAMoment) {
  const TimeZoneData data = MakeData();
  EXPECT_EQ(data.TzdbVersion(), "2099z");
  struct Case {
    std::optional<std::string_view> Zone;
    DateTimeOffset Moment;
    std::optional<ZoneOffset> Expected;
  };
  // Offsets are expected in minutes although the zone files hold seconds: -12600 s is -210 and
  // 20700 s is 345. A zone whose name is numeric, such as "+0545", still has an offset but no
  // abbreviation. An id in the wrong case counts as unknown.
  const Case cases[] = {
      {"Europe/Paris", Summer, ZoneOffset{"Europe/Paris", 120, "CEST"}},
      {"Europe/Paris", Winter, ZoneOffset{"Europe/Paris", 60, "CET"}},
      // Only the instant matters: 2031-03-30T01:30+02:00 is 23:30Z the day before, still winter.
      {"Europe/Paris", DateTimeOffset::FromParts(2031, 3, 30, 1, 30, 0, 0, 120),
       ZoneOffset{"Europe/Paris", 60, "CET"}},
      {"Europe/London", Summer, ZoneOffset{"Europe/London", 60, "BST"}},
      {"America/St_Johns", Winter, ZoneOffset{"America/St_Johns", -210, "NST"}},
      {"Asia/Kathmandu", Winter, ZoneOffset{"Asia/Kathmandu", 345, std::nullopt}},
      {"Etc/GMT-1", Winter, ZoneOffset{"Etc/GMT-1", 60, std::nullopt}},
      {"Atlantis/Central", Winter, std::nullopt},
      {"europe/paris", Winter, std::nullopt},
      {std::nullopt, Winter, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data.Offset(c.Zone, c.Moment), c.Expected) << c.Zone.value_or("(none)");
  }
}

TEST(TimeZoneData, AbbreviationsHideNumericNames) {
  // A single digit or sign is enough to hide a name, as "A1B" and "GMT+1" show, and an empty name
  // is hidden as well.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CET", "CET"},          {"EDT", "EDT"},     {"+03", std::nullopt}, {"-0330", std::nullopt},
      {"GMT+1", std::nullopt}, {"", std::nullopt}, {"UTC", "UTC"},        {"A1B", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(TimeZoneData::AbbreviationOf(name), expected) << name;
  }
}

TEST(TimeZoneData, ZoneForPrefersTheZoneThatAgreesWithTheExpectedOffset) {
  const TimeZoneData data = MakeData();
  const ZoneOffset paris{"Europe/Paris", 120, "CEST"};
  const ZoneOffset london{"Europe/London", 60, "BST"};
  struct Case {
    const char* What;
    double Lat, Lon;
    std::optional<std::int32_t> Expected;
    double RadiusKm;
    std::optional<ZoneOffset> Answer;
  };
  // The expected offset is compared at the given moment, so in summer 60 means London and 120
  // means Paris. At longitude 0.15 the point is inside Paris, but London is about 11 km away and
  // matches 60, so it wins. With 345 no zone within 30 km matches, and the answer falls back to
  // Paris.
  const Case cases[] = {
      {"no expectation: the zone at the point", 50.5, 1, std::nullopt, 8, paris},
      {"the point agrees", 50.5, 1, 120, 8, paris},
      {"a zone across the border agrees", 50.5, 0.15, 60, 30, london},
      {"in the gap between them, the expectation decides", 50.5, 0.05, 60, 30, london},
      {"nobody within the radius agrees: the point's zone", 50.5, 1, 345, 30, paris},
      {"nothing at the point and nothing agrees", -60, -60, 60, 30, std::nullopt},
      {"a zone the database lacks yields nothing", 35, -35, std::nullopt, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data.ZoneFor(c.Lat, c.Lon, Summer, c.Expected, c.RadiusKm), c.Answer) << c.What;
  }
}

TEST(TimeZoneData, MissingZonesInBoundaryOrder) {
  const TimeZoneData data = MakeData();
  EXPECT_THAT(data.MissingZones(), testing::ElementsAre("Atlantis/Central", "Atlantis/East"));
  EXPECT_EQ(data.Boundaries().Release(), "2099Z");
  EXPECT_THAT(TimeZoneData::ReferenceDataKinds,
              testing::ElementsAre("timeZoneBoundaries", "tzdb", "airports"));
}

// Latitude 45, longitude 3 lies in the Paris box alone, so the successful lookup proves that both
// files were read. A missing path surfaces as a filesystem error, while a file of the wrong kind
// is reported as invalid data.
TEST(TimeZoneData, OpensFilesAndFailsOnMissingOnes) {
  aislewing::test::TempDir dir;
  const auto boundaries =
      dir.Write("tz/boundaries.awtz", BoundaryWriter::Write("r", 100, ZoneShapes()));
  const auto bundle = dir.Write("tz/tzdb.bin", Bundle());
  const TimeZoneData data = TimeZoneData::Open(boundaries, bundle);
  EXPECT_EQ(data.ZoneFor(45, 3, Winter, std::nullopt, 8), (ZoneOffset{"Europe/Paris", 60, "CET"}));
  EXPECT_THROW(TimeZoneData::Open(dir.Path() / "nope", bundle), std::filesystem::filesystem_error);
  EXPECT_THROW(TimeZoneData::Open(boundaries, dir.Path() / "nope"),
               std::filesystem::filesystem_error);
  // The bundle is not a boundary file and the other way round.
  EXPECT_THROW(TimeZoneData::Open(bundle, bundle), InvalidDataError);
  EXPECT_THROW(TimeZoneData::Open(boundaries, boundaries), InvalidDataError);
}

TEST(TimeZoneData, AnswersTheSameFromManyThreads) {
  const TimeZoneData data = MakeData();
  // Computed on one thread first, so that the concurrent answers have a fixed value to match.
  const auto expected = data.ZoneFor(50.5, 0.05, Summer, 60, 30);
  std::vector<std::thread> threads;
  // The four threads count mismatches here, hence the atomic, and the total is checked once after
  // they finish.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        if (data.ZoneFor(50.5, 0.05, Summer, 60, 30) != expected) ++wrong;
        if (data.Offset("Europe/Paris", Winter)->UtcOffsetMinutes != 60) ++wrong;
      }
    });
  }
  // The threads hold references to this test's locals, so they must be joined before those go out
  // of scope. Destroying a thread that is still joinable would also end the process.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace aislewing::registry

namespace aislewing::registry {
namespace {

// The package and the listed name are what the messages show: "bp" and "b.json" turn up as "[bp]
// b.json", while the real path is used for reading.
Sourced<std::string> Reference(const std::filesystem::path& path, const char* package,
                               const char* listed) {
  return {path.string(), package, "core", 0, listed};
}

TEST(TimeZoneData, LoadsTheRegistriesReferenceDataAndReportsWhatIsAmiss) {
  aislewing::test::TempDir dir;
  const auto boundaries = dir.Write("b.awtz", BoundaryWriter::Write("2099Z", 100, ZoneShapes()));
  const auto otherRelease = dir.Write("r.awtz", BoundaryWriter::Write("r1", 100, ZoneShapes()));
  const auto bundle = dir.Write("t.bin", Bundle());
  struct Case {
    std::optional<std::filesystem::path> boundaries;
    std::optional<std::filesystem::path> tzdb;
    bool loads;
    std::vector<std::string> issues;
  };
  const std::string missing = "2 boundary zones aren't in tz database 2099z: Atlantis/Central, "
                              "Atlantis/East.";
  // With one kind absent, the warning names the missing kind but is credited to the package of the
  // kind that is there. A read failure names both listed files, because either may be at fault.
  // Missing zones and a differing release are warnings that still let the data load, and "2099Z"
  // against "2099z" raises no release warning.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false,
       {"warning: No timeZoneBoundaries reference data is loaded; local times use the flight "
        "plan's fixed offsets (FI-40)."}},
      {boundaries, std::nullopt, false,
       {"warning: [bp] No tzdb reference data is loaded; local times use the flight plan's fixed "
        "offsets (FI-40)."}},
      {std::nullopt, bundle, false,
       {"warning: [tp] No timeZoneBoundaries reference data is loaded; local times use the "
        "flight plan's fixed offsets (FI-40)."}},
      {bundle, bundle, false,
       {"error: [bp] Time-zone data can't be read (b.json, t.json): The gzip data is corrupt "
        "(incorrect header check)."}},
      {boundaries, bundle, true, {"warning: [bp] b.json: " + missing}},
      {otherRelease, bundle, true,
       {"warning: [bp] b.json: " + missing,
        "warning: [bp] b.json: The boundaries are release r1 but the tz database is 2099z."}},
  };
  for (const auto& c : cases) {
    Registries registries;
    // An absent kind gets no registry entry at all, which is the state the "No ... reference data
    // is loaded" warnings describe.
    if (c.boundaries) {
      registries.ReferenceData.InsertOrAssign("timeZoneBoundaries",
                                              Reference(*c.boundaries, "bp", "b.json"));
    }
    if (c.tzdb) registries.ReferenceData.InsertOrAssign("tzdb", Reference(*c.tzdb, "tp", "t.json"));
    std::vector<CatalogIssue> issues;
    const auto data = TimeZoneData::Load(registries, issues);
    EXPECT_EQ(data.has_value(), c.loads);
    std::vector<std::string> lines;
    for (const auto& issue : issues) lines.push_back(issue.ToString());
    // Comparing the whole list pins the order of the issues and fails on an unexpected extra one.
    EXPECT_EQ(lines, c.issues);
  }
}

}  // namespace
}  // namespace aislewing::registry
