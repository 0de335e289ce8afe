/*
 * Checks the tz code from the bottom up: a POSIX rule string, a single zone file, the bundle that
 * packs many of them, and a bundle built from a zoneinfo folder. A database finds a zone by id,
 * the zone answers from its transitions, and instants past the last one go to its footer rule.
 * Expected values are fixed instants or come from glibc, asked while a ScopedTz for the same rule
 * or zone is alive. The last tests share one database made from the machine's own tzdata and are
 * skipped where there is none.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "registry/DataErrors.hpp"
#include "registry/GlibcLocalTime.hpp"
#include "registry/PosixTzRule.hpp"
#include "registry/TzBundle.hpp"
#include "registry/TzDatabase.hpp"
#include "registry/TzifTestFiles.hpp"
#include "registry/TzifZone.hpp"
#include "support/TempDir.hpp"

namespace aislewing::registry {
namespace {

using test::MakeTzif;
using test::ScopedTz;
using test::TzifContent;

constexpr std::int64_t Hour = 3600;
// 2030-01-01T00:00:00Z and 2100-01-01T00:00:00Z.
constexpr std::int64_t Year2030 = 1'893'456'000;
constexpr std::int64_t Year2100 = 4'102'444'800;

// The stream ends with this function, so the returned database has to hold everything it needs for
// later lookups.
TzDatabase ReadBundle(const std::string& bytes) {
  std::istringstream in(bytes);
  return TzDatabase::Read(in);
}

TEST(PosixTzRule, AgreesWithGlibcAcrossWholeYears) {
  const char* rules[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",    // northern hemisphere
      "AEST-10AEDT,M10.1.0,M4.1.0/3",  // southern: daylight saving spans the new year
      "NST3:30NDT,M3.2.0,M11.1.0",     // half-hour offset
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",  // quoted names, minutes in rule times
      "IST-1GMT0,M10.5.0,M3.5.0/1",                    // negative daylight saving (winter "DST")
      "EET-2EEST,M3.4.4/50,M10.4.4/50",                // rule times past midnight
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",               // negative rule time
      "<-04>4<-03>,M9.1.6/24,M4.1.6/24",               // Saturday 24:00
      "EST5EDT,J60/2,J300/2",                          // Julian days without February 29
      "EST5EDT,59/2,299/2",                            // zero-based days with February 29
      "<+00>0<+02>-2,M3.5.0/1,M10.5.0/3",              // two-hour daylight saving
      "<+0545>-5:45",                                  // no daylight saving
      "EET-2EEST,M4.5.5/0,M10.5.4/24",                 // last Friday and last Thursday 24:00
  };
  for (const char* text : rules) {
    SCOPED_TRACE(text);
    const auto rule = PosixTzRule::Parse(text);
    ASSERT_TRUE(rule.has_value());
    // Has to stay alive through the loops below, since ScopedTz::At takes no zone and answers for
    // the one set here.
    ScopedTz tz(text);
    // A leap year and a plain one, stepping by an odd number of seconds to land everywhere in a
    // day; the exact change instants are checked against known answers elsewhere.
    for (const std::int64_t yearStart : {Year2030 + 2 * 365 * 86400 /* 2032 */, Year2100}) {
      // The range starts two days before the year and runs past its end, so that rules spanning
      // the new year are checked on both sides of it. A step of 3631 seconds moves 31 seconds
      // further into the hour each time, giving about 8,800 samples per year.
      for (std::int64_t t = yearStart - 2 * 86400; t < yearStart + 367 * 86400; t += 3631) {
        const ZoneInterval ours = rule->At(t);
        const auto glibc = ScopedTz::At(t);
        ASSERT_EQ(ours.OffsetSeconds, glibc.OffsetSeconds) << t;
        ASSERT_EQ(ours.IsDst, glibc.IsDst) << t;
        ASSERT_EQ(ours.Name, glibc.Name) << t;
      }
    }
  }
}

TEST(PosixTzRule, FindsExactChangeInstants) {
  // Rule times are in the local time that applies just before the change. The start, 02:00 by
  // default, is 02:00 CET, and the end is 03:00 CEST, so both fall at 01:00 UTC.
  const auto rule = PosixTzRule::Parse("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(rule.has_value());
  // 2100-03-28T01:00:00Z starts summer time; 2100-10-31T01:00:00Z ends it.
  EXPECT_EQ(rule->At(4'109'878'799).Name, "CET");
  EXPECT_EQ(rule->At(4'109'878'800).Name, "CEST");
  EXPECT_EQ(rule->At(4'128'627'599).Name, "CEST");
  EXPECT_EQ(rule->At(4'128'627'600).Name, "CET");
}

TEST(PosixTzRule, TreatsAllYearDaylightSavingAsDaylightSaving) {
  // The tz database writes permanent daylight saving as a change at the very start of the year
  // and another at its very end.
  const auto rule = PosixTzRule::Parse("EST5EDT,0/0,J365/25");
  ASSERT_TRUE(rule.has_value());
  // The start is 00:00 EST on January 1, which is 05:00 UTC. The end is 25:00 EDT on December 31,
  // or 01:00 EDT on January 1, which is 05:00 UTC too. The end of one year therefore meets the
  // start of the next, and the probe five hours into 2030 sits exactly on that joint, where a gap
  // would show as -5 hours.
  for (const std::int64_t t :
       {Year2030 - 1, Year2030, Year2030 + 5 * Hour, Year2030 + 180 * 86400}) {
    EXPECT_EQ(rule->At(t).OffsetSeconds, -4 * Hour) << t;
  }
}

TEST(PosixTzRule, RejectsMalformedRules) {
  // Parse answers with an empty optional and doesn't throw. Several entries sit just outside a
  // limit, such as month 13, week 6, weekday 7, J0 and minute 60. An hour of 50 is accepted in the
  // rules above, while 168 is refused here. Others are cut short or have something left over, and
  // a trailing comma is enough to reject a rule that is otherwise good.
  for (const char* text :
       {"", "CE-1", "CET", "CET-", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
        "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J0,J365",
        "CET-1CEST,M3.5.0/168,M10.5.0", "CET-25", "<+03-3", "<+03>-3x", "CET-1:60",
        "CET-1CEST,M3.5.0,M10.5.0,"}) {
    EXPECT_FALSE(PosixTzRule::Parse(text).has_value()) << text;
  }
}

TzifContent SmallZone() {
  // LMT until 1900, then winter/summer time until 2000, then the footer's rule.
  TzifContent zoneFile;
  zoneFile.Types = {{561, false, "LMT"}, {3600, false, "CET"}, {7200, true, "CEST"}};
  zoneFile.Transitions = {-2'208'988'800, 954'464'400, 972'781'200};
  // Each entry is an index into Types for the transition at the same position: CET, CEST, CET.
  // Type 0, LMT, is used by no transition and so applies just before the first one.
  zoneFile.TransitionTypes = {1, 2, 1};
  zoneFile.Footer = "CET-1CEST,M3.5.0,M10.5.0/3";
  return zoneFile;
}

TEST(TzifZone, AnswersFromTransitionsAndThenFromTheFooter) {
  const TzifZone zone = TzifZone::Parse(MakeTzif(SmallZone()));
  struct Case {
    std::int64_t UnixSeconds;
    std::int32_t OffsetSeconds;
    const char* Name;
  };
  // A transition belongs to the period it starts, so 954'464'399 is still CET and 954'464'400 is
  // CEST. The probe 180 days into 2100 tells the footer from the last transition: carrying on with
  // the last type would give CET there instead of CEST.
  const Case cases[] = {
      {-5'000'000'000, 561, "LMT"},  // before the first transition: the first type
      {-2'208'988'801, 561, "LMT"},
      {-2'208'988'800, 3600, "CET"},  // at a transition, the new type
      {954'464'399, 3600, "CET"},
      {954'464'400, 7200, "CEST"},
      {972'781'200, 3600, "CET"},              // the last transition
      {Year2100 + 180 * 86400, 7200, "CEST"},  // far past it: the footer
      {Year2100, 3600, "CET"},
  };
  for (const Case& c : cases) {
    const ZoneInterval interval = zone.At(c.UnixSeconds);
    EXPECT_EQ(interval.OffsetSeconds, c.OffsetSeconds) << c.UnixSeconds;
    EXPECT_EQ(interval.Name, c.Name) << c.UnixSeconds;
  }
}

TEST(TzifZone, ZoneWithoutTransitionsFollowsItsFooterOrItsOnlyType) {
  TzifContent fixed;
  fixed.Types = {{-18000, false, "-05"}};
  fixed.Footer = "<-05>5";
  EXPECT_EQ(TzifZone::Parse(MakeTzif(fixed)).At(Year2030).OffsetSeconds, -18000);

  // The type list holds EST alone, so an answer of "EDT" can come from nowhere but the footer.
  TzifContent ruled = fixed;
  ruled.Types = {{-18000, false, "EST"}};
  ruled.Footer = "EST5EDT,M3.2.0,M11.1.0";
  EXPECT_EQ(TzifZone::Parse(MakeTzif(ruled)).At(Year2030 + 180 * 86400).Name, "EDT");

  // With neither transitions nor a footer, the single type holds for all time.
  TzifContent bare = fixed;
  bare.Footer = "";
  EXPECT_EQ(TzifZone::Parse(MakeTzif(bare)).At(Year2100).Name, "-05");
}

TEST(TzifZone, RejectsHostileFiles) {
  const std::string good = MakeTzif(SmallZone());
  // Offset of the second header's counts: 44-byte header, 6 + 1 bytes of version 1 data.
  constexpr std::size_t Counts2 = 44 + 7 + 20;
  // Overwrites a four-byte count in place, so the file keeps its length while the count no longer
  // fits the data behind it. The bytes are taken by value, which leaves the good file intact for
  // the next case. Counts2 + 12, byte 83, is the transition count of the second header.
  const auto setCount = [](std::string bytes, std::size_t at, std::uint32_t value) {
    std::string be;
    test::AppendBigEndian(be, value, 4);
    bytes.replace(at, 4, be);
    return bytes;
  };
  struct Case {
    const char* What;
    std::string Bytes;
  };
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string badVersion = good;
  // The version marker is the byte after the four-byte magic. Just the first header is changed, so
  // the data that follows keeps its version 2 layout.
  badVersion[4] = '1';
  TzifContent descending = SmallZone();
  std::swap(descending.Transitions[1], descending.Transitions[2]);
  TzifContent badType = SmallZone();
  // There are three types, so 2 is the highest valid index and 3 is the first one out of range.
  badType.TransitionTypes[0] = 3;
  TzifContent badFooter = SmallZone();
  badFooter.Footer = "CET-1CEST,M3";
  std::string badNameIndex = good;
  // The last type's abbreviation index sits just before the abbreviation characters.
  badNameIndex[good.find("LMT\0CET", 0, 7) - 1] = 60;
  // The limit of 256 types follows from the format, where a transition names its type with one
  // byte. The huge counts must be refused by comparing them with the data present, as the file
  // holds only a few hundred bytes.
  const Case cases[] = {
      {"bad magic", badMagic},
      {"version 1 marker with version 2 layout", badVersion},
      {"four billion transitions", setCount(good, Counts2 + 12, 0xFFFFFFFFu)},
      {"no types", setCount(good, Counts2 + 16, 0)},
      {"too many types", setCount(good, Counts2 + 16, 257)},
      {"leap count beyond the data", setCount(good, Counts2 + 8, 0x10000000u)},
      {"transitions out of order", MakeTzif(descending)},
      {"transition of a missing type", MakeTzif(badType)},
      {"malformed footer", MakeTzif(badFooter)},
      {"abbreviation index out of range", badNameIndex},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(TzifZone::Parse(c.Bytes), InvalidDataError) << c.What;
  }
  // Tries every proper prefix, so a cut inside a header, a table or the footer must be noticed,
  // down to the loss of the very last byte.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_THROW(TzifZone::Parse(std::string_view(good).substr(0, size)), InvalidDataError)
        << "cut at " << size;
  }
}

TEST(TzDatabase, ReadsBundleWithItsVersionAndSharedFiles) {
  const std::string paris = MakeTzif(SmallZone());
  TzifContent fixed;
  fixed.Types = {{19800, false, "IST"}};
  fixed.Footer = "IST-5:30";
  const std::string bytes = TzBundle::Encode(
      "2099z",
      {{"Europe/Paris", paris}, {"Asia/Kolkata", MakeTzif(fixed)}, {"Europe/Monaco", paris}});
  // The two identical files are stored once.
  EXPECT_LT(bytes.size(), 2 * paris.size() + 200);

  const TzDatabase database = ReadBundle(bytes);
  EXPECT_EQ(database.Version(), "2099z");
  // Ids come back sorted, not in the order they were given to Encode, where Paris was first.
  EXPECT_EQ(database.Ids(),
            (std::vector<std::string>{"Asia/Kolkata", "Europe/Monaco", "Europe/Paris"}));
  ASSERT_NE(database.Find("Europe/Monaco"), nullptr);
  EXPECT_EQ(database.Find("Europe/Monaco")->At(Year2030 + 180 * 86400).Name, "CEST");
  EXPECT_EQ(database.Find("Asia/Kolkata")->At(Year2030).OffsetSeconds, 19800);
  EXPECT_EQ(database.Find("europe/paris"), nullptr);
  EXPECT_EQ(database.Find("Mars/Olympus_Mons"), nullptr);

  // Independent instances from the same bytes.
  const TzDatabase other = ReadBundle(bytes);
  // Compares addresses, not contents: two databases read from equal bytes must not share their
  // zones.
  EXPECT_NE(other.Find("Europe/Paris"), database.Find("Europe/Paris"));
}

TEST(TzDatabase, RejectsCorruptBundles) {
  const std::string zone = MakeTzif(SmallZone());
  const std::string good = TzBundle::Encode("2099z", {{"Europe/Paris", zone}});
  using namespace std::string_literals;
  // The literal is split because a hex escape takes in as many hex digits as follow, so "\x01"
  // directly before "1" would be read as one longer escape. The s suffix matters for the pieces
  // added later, which contain zero bytes that a plain C string would stop at.
  const std::string head =
      "AWTZDB\x01\x01"
      "1"s;  // magic, format, version text "1"
  std::string badMagic = good;
  badMagic[0] = 'Z';
  std::string badFormat = good;
  badFormat[6] = 2;
  // The bundle around it is complete and only the zone inside is cut short. The error is expected
  // from reading the bundle, so zones have to be checked at that point and not at the first
  // lookup.
  const std::string badZone = TzBundle::Encode("2099z", {{"Europe/Paris", zone.substr(0, 60)}});
  struct Case {
    const char* What;
    std::string Bytes;
  };
  // The bytes after the head start with the number of files. Zero files followed by a zone that
  // refers to file 0 makes the index invalid. Sizes and counts are varints with the low seven bits
  // first: 81 80 40 is 1 + 64 * 16384 = 1,048,577, one byte over 1 MiB, and 80 80 80 80 08 is 8 *
  // 2^28 = 2^31. Six bytes are more than a 32-bit value can need.
  const Case cases[] = {
      {"bad magic", badMagic},
      {"bad format version", badFormat},
      {"file index out of range", head + "\x00\x01\x01"
                                         "A\x00"s},
      {"oversized file", head + "\x01\x81\x80\x40"s},
      {"count of 2^31", head + "\x80\x80\x80\x80\x08"s},
      {"varint too long", head + "\x80\x80\x80\x80\x80\x01"s},
      {"corrupt zone file", badZone},
      {"duplicate id", TzBundle::Encode("1", {{"A", zone}, {"A", zone}})},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(ReadBundle(c.Bytes), InvalidDataError) << c.What;
  }
  // A bundle that simply stops early has its own error, distinct from the one for bytes that are
  // present but wrong. The step of 7 samples the cut points, starting with an empty stream.
  for (std::size_t size = 0; size < good.size(); size += 7) {
    EXPECT_THROW(ReadBundle(good.substr(0, size)), EndOfDataError) << "cut at " << size;
  }
  // The bundle is intact here, so it is the limit of 64 passed to Read that makes it fail.
  std::istringstream in(good);
  EXPECT_THROW(TzDatabase::Read(in, 64), InvalidDataError);
}

TEST(TzBundle, BuildsFromZoneinfoFolderAndSkipsWhatIsNotAZone) {
  aislewing::test::TempDir dir;
  const std::string zone = MakeTzif(SmallZone());
  // The index supplies the version in its first line and the ids in its Z and L lines, while the
  // comment and the R line add no zone. Of the five ids, two end up in the bundle and three in the
  // skipped list.
  dir.Write("tzdata.zi",
            "# version 2099z\n# comment\nR EU 1981 ma - Mar lastSu 1u 1 S\n"
            "Z Europe/Paris 0:9:21 - LMT 1891 Mar 16\n"
            "Z Europe/Missing 0 - UTC\n"
            "Z Europe/Broken 0 - UTC\n"
            "L Europe/Paris Europe/Monaco\n"
            "L Europe/Paris ../outside\n");
  dir.Write("Europe/Paris", zone);
  dir.Write("Europe/Monaco", zone);
  dir.Write("Europe/Broken", "not a zone file");
  dir.Write("outside", zone);

  const TzBundle::Built built = TzBundle::FromZoneinfo(dir.Path());
  EXPECT_EQ(built.Version, "2099z");
  EXPECT_EQ(built.ZoneCount, 2u);
  // Asserted rather than expected, because the lines below index into the list. Each entry starts
  // with the id and a space, in the order of the index.
  ASSERT_EQ(built.Skipped.size(), 3u);
  EXPECT_TRUE(built.Skipped[0].starts_with("Europe/Missing ")) << built.Skipped[0];
  EXPECT_TRUE(built.Skipped[1].starts_with("Europe/Broken ")) << built.Skipped[1];
  EXPECT_TRUE(built.Skipped[2].starts_with("../outside ")) << built.Skipped[2];
  const TzDatabase database = ReadBundle(built.Bytes);
  EXPECT_EQ(database.Ids(), (std::vector<std::string>{"Europe/Monaco", "Europe/Paris"}));

  // The zone file for Paris is still in place, so it is the lost version line that makes the build
  // fail. A zone that can't be used is skipped, but without a version there is no bundle.
  dir.Write("tzdata.zi", "Z Europe/Paris 0:9:21 - LMT\n");
  EXPECT_THROW(TzBundle::FromZoneinfo(dir.Path()), std::runtime_error);
  EXPECT_THROW(TzBundle::FromZoneinfo(dir.Path() / "nowhere"), std::runtime_error);
}

/// The tz database of this machine (Debian's tzdata), bundled once for the suite.
class MachineTzdb : public ::testing::Test {
 protected:
  static constexpr const char* Zoneinfo = "/usr/share/zoneinfo";

  static void SetUpTestSuite() {
    // Leaves the database null when there is no tz index, which SetUp takes as the sign to skip.
    if (!std::filesystem::exists(std::filesystem::path(Zoneinfo) / "tzdata.zi")) return;
    const TzBundle::Built built = TzBundle::FromZoneinfo(Zoneinfo);
    database_ = new TzDatabase(ReadBundle(built.Bytes));
  }
  static void TearDownTestSuite() {
    delete database_;
    // Cleared so that a repeated run of the suite in the same process doesn't find a dangling
    // pointer.
    database_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can use the database without
    // checking it for null.
    if (database_ == nullptr) GTEST_SKIP() << "no tzdata installed at " << Zoneinfo;
  }

  // Static because GoogleTest creates a new fixture object for each test, and building the bundle
  // again every time would be wasted work.
  static inline TzDatabase* database_ = nullptr;
};

TEST_F(MachineTzdb, KnownOffsetsAroundTransitionsAgreeWithGlibc) {
  struct Case {
    const char* Zone;
    std::int64_t UnixSeconds;
    std::int32_t OffsetSeconds;
    const char* Name;
  };
  // The instants are UTC seconds, so zones that change at the same local time differ here by their
  // offsets. Sydney and Adelaide both change at 02:00 standard time, and Adelaide's instant is
  // 36000 - 34200 = 1800 seconds later.
  const Case cases[] = {
      // Northern hemisphere, both changes of 2024, a second either side.
      {"Europe/Paris", 1'711'846'799, 3600, "CET"},
      {"Europe/Paris", 1'711'846'800, 7200, "CEST"},
      {"Europe/Paris", 1'729'990'799, 7200, "CEST"},
      {"Europe/Paris", 1'729'990'800, 3600, "CET"},
      {"America/New_York", 1'710'053'999, -18000, "EST"},
      {"America/New_York", 1'710'054'000, -14400, "EDT"},
      {"America/New_York", 1'730'613'599, -14400, "EDT"},
      {"America/New_York", 1'730'613'600, -18000, "EST"},
      // Southern hemisphere.
      {"Australia/Sydney", 1'712'419'199, 39600, "AEDT"},
      {"Australia/Sydney", 1'712'419'200, 36000, "AEST"},
      {"Australia/Sydney", 1'728'143'999, 36000, "AEST"},
      {"Australia/Sydney", 1'728'144'000, 39600, "AEDT"},
      // Half-hour zones, with and without daylight saving.
      {"Australia/Adelaide", 1'728'145'799, 34200, "ACST"},
      {"Australia/Adelaide", 1'728'145'800, 37800, "ACDT"},
      {"Asia/Kolkata", 1'717'200'000, 19800, "IST"},
      {"Asia/Kathmandu", 1'717'200'000, 20700, "+0545"},
      {"America/St_Johns", 1'705'320'000, -12600, "NST"},
      // Zones whose rules changed: Brazil dropped daylight saving, Moscow moved twice.
      {"America/Sao_Paulo", 1'543'665'600, -7200, "-02"},
      {"America/Sao_Paulo", 1'733'054'400, -10800, "-03"},
      {"Europe/Moscow", 1'277'985'600, 14400, "MSD"},
      {"Europe/Moscow", 1'341'144'000, 14400, "MSK"},
      {"Europe/Moscow", 1'435'752'000, 10800, "MSK"},
      // Irish winter time is the "daylight saving" one.
      {"Europe/Dublin", 1'705'320'000, 0, "GMT"},
      {"Europe/Dublin", 1'721'044'800, 3600, "IST"},
      // Far past 2037: through the footer.
      {"Europe/Paris", 4'109'878'799, 3600, "CET"},
      {"Europe/Paris", 4'109'878'800, 7200, "CEST"},
      {"America/New_York", 7'258'118'400, -18000, "EST"},
      {"Australia/Sydney", 4'102'444'800, 39600, "AEDT"},
      {"Australia/Sydney", 4'118'083'200, 36000, "AEST"},
      {"America/Santiago", 3'788'164'800, -10800, "-03"},
      {"America/Santiago", 3'803'803'200, -14400, "-04"},
      // Before the first transition: local mean time.
      {"America/New_York", -3'786'825'600, -17762, "LMT"},
      {"Asia/Kolkata", -3'786'825'600, 21208, "LMT"},
      {"Europe/Paris", -3'786'825'600, 561, "LMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Zone << " at " << c.UnixSeconds);
    const TzifZone* zone = database_->Find(c.Zone);
    ASSERT_NE(zone, nullptr);
    const ZoneInterval ours = zone->At(c.UnixSeconds);
    EXPECT_EQ(ours.OffsetSeconds, c.OffsetSeconds);
    EXPECT_EQ(ours.Name, c.Name);
    // The fixed answers come first and glibc second, so a failure shows whether our result, the
    // table or the installed data is the odd one out.
    ScopedTz tz(c.Zone);
    const auto glibc = ScopedTz::At(c.UnixSeconds);
    EXPECT_EQ(ours.OffsetSeconds, glibc.OffsetSeconds);
    EXPECT_EQ(ours.Name, glibc.Name);
    EXPECT_EQ(ours.IsDst, glibc.IsDst);
  }
}

TEST_F(MachineTzdb, EveryZoneAgreesWithGlibcAtSampledInstants) {
  std::vector<std::int64_t> instants;
  // Mid-January and mid-July every seven years from 1850 to 2150, the 2037/2038 seam, and a few
  // far ones.
  for (std::int64_t year = 1850; year <= 2150; year += 7) {
    // The mean year length puts the start within a day or so of January 1, which is close enough
    // because the probes aim at the middle of a season and not at a change.
    const std::int64_t start = (year - 1970) * 31'556'952;  // mean Gregorian year
    instants.push_back(start + 14 * 86400 + 12 * Hour);
    instants.push_back(start + 195 * 86400 + 3 * Hour);
  }
  // The LL suffixes give all the values one type, without which the braced list couldn't be
  // deduced. The second and third values lie on either side of the signed 32-bit limit.
  for (const std::int64_t t : {2'145'916'800LL, 2'147'483'647LL, 2'147'483'648LL, 2'160'000'000LL,
                               7'258'118'400LL, 16'725'225'600LL, -5'000'000'000LL}) {
    instants.push_back(t);
  }
  // And odd instants spread over 1900-2100.
  for (std::int64_t t = -2'208'988'800; t < 4'102'444'800; t += 98'765'431) instants.push_back(t);

  const std::vector<std::string> ids = database_->Ids();
  // Guards against a bundle that lost most of its zones, since the loop below would pass without
  // comparing much.
  EXPECT_GT(ids.size(), 300u);
  for (const std::string& id : ids) {
    const TzifZone* zone = database_->Find(id);
    // Set once per zone, outside the inner loop, because every instant of that zone is asked under
    // the same setting.
    ScopedTz tz(id);
    for (const std::int64_t t : instants) {
      const ZoneInterval ours = zone->At(t);
      const auto glibc = ScopedTz::At(t);
      ASSERT_EQ(ours.OffsetSeconds, glibc.OffsetSeconds) << id << " at " << t;
      ASSERT_EQ(ours.Name, glibc.Name) << id << " at " << t;
    }
  }
}

}  // namespace
}  // namespace aislewing::registry
