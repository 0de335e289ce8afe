/*
 * Builds airport tables from in-memory bytes, files and registries, then checks them by count and
 * by lookup. The in-memory cases go through one helper and pin down the row format, header rule,
 * duplicates and encodings. The last test goes from registries to a table plus a list of issues,
 * and its steps build on each other: airlines added early stay in place for the later calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "registry/AirportTable.hpp"
#include "registry/Registries.hpp"
#include "support/TempDir.hpp"

namespace aislewing::registry {
namespace {

// The stream is built from a whole string rather than a C string, so the zero bytes of UTF-16
// input get through.
AirportTable ReadText(const std::string& bytes) {
  std::istringstream in(bytes);
  return AirportTable::Read(in);
}

const AirportInfo Zurich{"LSZH", "ZRH", "Zurich", "Zurich", "CH", 47.464722, 8.549167};

TEST(AirportTable, ReadsColumnsAndKeepsEmptyOnesAsNone) {
  // Seven columns are used and the two extra ones in the first row are ignored. In the second,
  // empty IATA, city and country become nullopt, but an empty name stays an empty string.
  const AirportTable table = ReadText(
      "icao\tiata\tname\tcity\tcountry\tlat\tlon\n"
      "LSZH\tZRH\tZurich\tZurich\tCH\t47.464722\t8.549167\textra\tcolumns\n"
      "ZZZZ\t\t\t\t\t-1.5\t+2.5\n");
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.Find("LSZH"), Zurich);
  EXPECT_EQ(table.Find("ZZZZ"),
            (AirportInfo{"ZZZZ", std::nullopt, "", std::nullopt, std::nullopt, -1.5, 2.5}));
}

TEST(AirportTable, SkipsLinesThatDontFit) {
  struct Case {
    const char* What;
    std::string Line;
    bool Kept;
  };
  // The lines probe what a row needs: a four-character code, at least seven columns, and two
  // coordinates that parse in full. Blanks around a number and an exponent are fine; a decimal
  // comma, NaN or a double sign drops the line.
  const Case cases[] = {
      {"plain", "EGLL\tLHR\tHeathrow\tLondon\tGB\t51.47\t-0.4543", true},
      {"three-letter code", "EGL\tLHR\tHeathrow\tLondon\tGB\t51.47\t-0.4543", false},
      {"five-letter code", "EGLLX\tLHR\tHeathrow\tLondon\tGB\t51.47\t-0.4543", false},
      {"six columns", "EGLL\tLHR\tHeathrow\tLondon\tGB\t51.47", false},
      {"latitude with blanks", "EGLL\t\tH\t\t\t  47.5 \t0", true},
      {"latitude with exponent", "EGLL\t\tH\t\t\t4.75e1\t0", true},
      {"latitude with comma", "EGLL\t\tH\t\t\t47,5\t0", false},
      {"longitude not a number", "EGLL\t\tH\t\t\t47.5\teast", false},
      {"empty longitude", "EGLL\t\tH\t\t\t47.5\t", false},
      {"not a number", "EGLL\t\tH\t\t\tNaN\t0", false},
      {"two signs", "EGLL\t\tH\t\t\t+-1\t0", false},
      {"empty line", "", false},
  };
  for (const Case& c : cases) {
    // A header line first, so the case's line is never taken as one.
    const AirportTable table = ReadText("icao\tx\n" + c.Line + "\n");
    EXPECT_EQ(table.Count(), c.Kept ? 1u : 0u) << c.What;
  }
  // Neither a header nor a final line end is needed, and 4.75e1 comes out as 47.5.
  EXPECT_EQ(ReadText("EGLL\t\tH\t\t\t4.75e1\t0").Find("EGLL")->Lat, 47.5);
}

TEST(AirportTable, HeaderIsOnlyALowerCaseIcaoFirstLine) {
  // An upper-case "ICAO" first line is read as data and dropped only for its latitude.
  EXPECT_EQ(ReadText("ICAO\tIATA\tN\tC\tK\tLAT\tLON\nLSZH\tZRH\tZ\tZ\tCH\t47\t8\n").Count(), 1u);
  // Later on such a line is data, keyed by its lower-case code.
  EXPECT_EQ(ReadText("LSZH\tZRH\tZ\tZ\tCH\t47\t8\nicao\t\tH\t\t\t1\t2\n").Count(), 2u);
  // "icao" + TAB as the very first line is a header even when its columns would parse.
  EXPECT_EQ(ReadText("icao\t\tH\t\t\t1\t2\n").Count(), 0u);
  EXPECT_EQ(ReadText("icao\t").Count(), 0u);
  EXPECT_EQ(ReadText("").Count(), 0u);
}

TEST(AirportTable, LaterDuplicateWinsAndLineEndsMayMix) {
  // Four rows end in four ways: CRLF, a lone CR, LF and the end of the text. If a lone CR didn't
  // count, the EGLL and LFPG rows would run together. The second LSZH row replaces the first,
  // leaving three airports.
  const AirportTable table = ReadText(
      "\xEF\xBB\xBFLSZH\tZRH\tOld\tZurich\tCH\t1\t2\r\n"
      "EGLL\tLHR\tHeathrow\tLondon\tGB\t51.47\t-0.4543\r"
      "LFPG\tCDG\tRoissy\tParis\tFR\t49\t2.5\n"
      "LSZH\tZRH\tZurich\tZurich\tCH\t47.464722\t8.549167");
  EXPECT_EQ(table.Count(), 3u);
  EXPECT_EQ(table.Find("LSZH"), Zurich);
  EXPECT_EQ(table.Find("EGLL")->Name, "Heathrow");
  EXPECT_EQ(table.Find("LFPG")->Lon, 2.5);
}

TEST(AirportTable, ByteOrderMarkDecidesTheEncoding) {
  const std::string line = "LSZH\tZRH\tZ\xC3\xBCrich\t\tCH\t47\t8\n";
  std::string utf16le = "\xFF\xFE";
  std::string utf16be = "\xFE\xFF";
  // Every character here is below 0x100, so its UTF-16 unit is the byte itself plus a zero byte:
  // after it in little endian, before it in big endian. The single byte FC is the same letter that
  // UTF-8 writes as C3 BC.
  for (const char c : std::string("LSZH\tZRH\tZ\xFC"
                                  "rich\t\tCH\t47\t8\n")) {
    utf16le += c;
    utf16le += '\0';
    utf16be += '\0';
    utf16be += c;
  }
  // The second input has no mark and must be read as UTF-8.
  for (const std::string& bytes : {"\xEF\xBB\xBF" + line, line, utf16le, utf16be}) {
    const auto airport = ReadText(bytes).Find("LSZH");
    ASSERT_TRUE(airport.has_value());
    EXPECT_EQ(airport->Name, "Z\xC3\xBCrich");
  }
  // Invalid UTF-8 is read as U+FFFD and doesn't stop the line.
  EXPECT_EQ(ReadText("LSZH\t\tZ\xFFrich\t\t\t47\t8").Find("LSZH")->Name, "Z\xEF\xBF\xBDrich");
}

TEST(AirportTable, FindTrimsAndUpperCasesTheCode) {
  const AirportTable table = ReadText(
      "LSZH\tZRH\tZurich\tZurich\tCH\t47.464722\t8.549167\n"
      "egll\tLHR\tHeathrow\tLondon\tGB\t51.47\t-0.4543\n");
  EXPECT_EQ(table.Find(" lszh\t"), Zurich);
  EXPECT_EQ(table.Find("LSZH"), Zurich);
  // Stored as written: a lower-case code in the file can never be found.
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.Find("egll"), std::nullopt);
  EXPECT_EQ(table.Find("EGLL"), std::nullopt);
  EXPECT_EQ(table.Find(""), std::nullopt);
}

TEST(AirportTable, LoadsAFileAndReportsAMissingOne) {
  aislewing::test::TempDir dir;
  const auto path =
      dir.Write("airports.tsv", "LSZH\tZRH\tZurich\tZurich\tCH\t47.464722\t8.549167\n");
  EXPECT_EQ(AirportTable::Load(path).Find("lszh"), Zurich);
  // Loading by path throws on a missing file, while the overload for registries turns the failure
  // into an issue and returns no table.
  EXPECT_THROW(AirportTable::Load(dir.Path() / "missing.tsv"), std::filesystem::filesystem_error);
}

TEST(AirportTable, LoadsFromTheRegistriesAndChecksRouteNetworks) {
  aislewing::test::TempDir dir;
  const auto path = dir.Write("airports.tsv", "LSZH\tZRH\tZurich\tZurich\tCH\t47.46\t8.55\n");
  const auto airline = [](const char* json, const char* package) {
    return Sourced<AirlineEntry>{FromJson<AirlineEntry>(json, JsonReadMode::Lenient), package,
                                 "airline", 300000, "a.json"};
  };
  const auto lines = [](const std::vector<CatalogIssue>& issues) {
    std::vector<std::string> texts;
    for (const auto& issue : issues) texts.push_back(issue.ToString());
    return texts;
  };
  Registries registries;
  registries.Airlines.InsertOrAssign("PLAIN", airline(R"({"icao":"PLAIN"})", "p"));
  std::vector<CatalogIssue> issues;
  EXPECT_FALSE(AirportTable::Load(registries, issues));
  EXPECT_TRUE(issues.empty());  // no network, no airports: nothing to say

  registries.Airlines.InsertOrAssign(
      "NET", airline(R"({"icao":"NET","network":{"hubs":["LSZH","AAAA","BBBB"],
                         "destinations":["AAAA","CCCC","DDDD","EEEE","FFFF"]}})", "n"));
  // Alternates are checked as well as Airlines, so this entry gets a warning of its own once a
  // table loads.
  registries.Alternates["ALT"].push_back(
      airline(R"({"icao":"ALT","custom":true,"network":{"hubs":["lszh","XXXX","XXXX"]}})", "a"));
  // Two airlines have networks by now, yet the lack of airport data is reported once.
  EXPECT_FALSE(AirportTable::Load(registries, issues));
  EXPECT_EQ(lines(issues), std::vector<std::string>{"warning: No airports reference data is "
                                                    "loaded; airline route maps don't show "
                                                    "(MM-ARC-04)."});

  issues.clear();
  registries.ReferenceData.InsertOrAssign(
      "airports", Sourced<std::string>{(dir.Path() / "gone.tsv").string(), "core", "core", 0, "gone.tsv"});
  EXPECT_FALSE(AirportTable::Load(registries, issues));
  ASSERT_EQ(issues.size(), 1u);
  // Only the start is compared, so the reason after the colon may vary. The message shows the
  // short file name, not the full path stored as the entry.
  EXPECT_TRUE(issues[0].ToString().starts_with("error: [core] The airport table can't be read (gone.tsv): "));

  issues.clear();
  registries.ReferenceData.InsertOrAssign(
      "airports", Sourced<std::string>{path.string(), "core", "core", 0, "airports.tsv"});
  const auto table = AirportTable::Load(registries, issues);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Count(), 1u);
  // NET names six distinct unknown codes, AAAA to FFFF, with AAAA in both lists counted once; five
  // are listed and the ellipsis stands for FFFF. In ALT, lszh matches despite its case and the
  // repeated XXXX counts once.
  EXPECT_EQ(lines(issues),
            (std::vector<std::string>{
                "warning: [n] Airline NET: 6 network airports aren't in the airport table and are "
                "left off its route map: AAAA, BBBB, CCCC, DDDD, EEEE\u2026.",
                "warning: [a] Airline ALT: 1 network airports aren't in the airport table and are "
                "left off its route map: XXXX."}));
}

}  // namespace
}  // namespace aislewing::registry
