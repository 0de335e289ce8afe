/*
 * Pins down the value types behind the package registry: versions, package types, load issues,
 * manifests, catalog records and file headers, together with the JSON helpers they are read
 * through. Many tests run a table of texts through a parser and compare the result or its printed
 * form, so accepted, normalised and rejected inputs stand side by side. Record tests go through
 * the local Read helper, which parses a tree and then binds it to a type. The last test holds the
 * two-pass reading of a document, envelope first and entries second, to the result of parsing the
 * whole tree and collapsing its repeats.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "registry/AirlineEntry.hpp"
#include "registry/CatalogIssue.hpp"
#include "registry/PackageManifest.hpp"
#include "registry/PackageTypes.hpp"
#include "registry/PackageVersion.hpp"
#include "registry/RegistryFileHeader.hpp"
#include "registry/RegistryJson.hpp"
#include "registry/SeatMapEntry.hpp"
#include "registry/SystemEntry.hpp"

namespace aislewing::registry {
namespace {

// Missing parts count as zero and leading zeros drop, so "01.2.3" prints as "1.2.3" and "1" as
// "1.0.0". Outer spaces are tolerated but inner ones, as in "1. 2", are not. The largest number
// accepted is 2147483647, the top of a signed 32-bit integer; one more fails instead of wrapping.
TEST(PackageVersion, ParsesTheWrittenForms) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> parsed;  // the text form, or none for a failure
  };
  const Case cases[] = {
      {"1", "1.0.0"},
      {"1.2", "1.2.0"},
      {" 1.2.3 ", "1.2.3"},
      {"01.2.3", "1.2.3"},
      {"1.2.3-beta-2", "1.2.3-beta-2"},
      {"2.0.0-beta.1", "2.0.0-beta.1"},
      {"1.2.3.4", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"v1.2", std::nullopt},
      {"+1.2", std::nullopt},
      {"1.2.3-", std::nullopt},
      {" ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"2147483647", "2147483647.0.0"},
      {"2147483648", std::nullopt},
      {"1. 2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto version = PackageVersion::TryParse(c.text);
    SCOPED_TRACE(c.text.value_or("(none)"));
    // Stops the test on a mismatch, so parsed is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(version.has_value(), c.parsed.has_value());
    if (version) {
      EXPECT_EQ(version->ToString(), *c.parsed);
    }
  }
}

TEST(PackageVersion, OrdersReleasesAbovePreReleasesAndPreReleasesOrdinally) {
  // Dereferences without a check, so pass only texts that parse.
  const auto v = [](const char* text) { return *PackageVersion::TryParse(text); };
  EXPECT_LT(v("1.2.3-rc").CompareTo(v("1.2.3")), 0);
  EXPECT_GT(v("1.2.3-rc").CompareTo(v("1.2.2")), 0);
  EXPECT_GT(v("1.2.3-rc").CompareTo(v("1.2.3-beta")), 0);
  // The suffix is compared as text, not number by number: '1' sorts before '9', which puts beta.10
  // below beta.9.
  EXPECT_LT(v("1.2.3-beta.10").CompareTo(v("1.2.3-beta.9")), 0);
  // Ordinal order puts capitals before small letters, so "RC" is below "alpha" although "rc" would
  // be above it.
  EXPECT_LT(v("1.2.3-RC").CompareTo(v("1.2.3-alpha")), 0);
  // The numeric parts, unlike the suffix, compare as numbers: 10 is above 2.
  EXPECT_GT(v("1.10.0").CompareTo(v("1.2.0")), 0);
  EXPECT_EQ(v("1.2").CompareTo(v("1.2.0")), 0);
  EXPECT_EQ(PackageVersion{}.ToString(), "0.0.0");
}

TEST(PackageTypes, IdsLayersAndContributions) {
  for (const char* id : {"a", "7", "a.b-c", "city.pack-2"}) EXPECT_TRUE(IsPackageId(id)) << id;
  // Capitals, underscores and a leading dot or hyphen are refused, and a trailing newline is not
  // trimmed away.
  for (const char* id : {"", "A", "a_b", ".a", "-a", "a\n", "My-Pack"}) {
    EXPECT_FALSE(IsPackageId(id)) << id;
  }
  EXPECT_EQ(PackageTypes::Layer("core"), 0);
  EXPECT_EQ(PackageTypes::Layer("data"), 100000);
  EXPECT_EQ(PackageTypes::Layer("section"), 200000);
  EXPECT_EQ(PackageTypes::Layer("local"), 400000);
  // Type names are case-sensitive, and an unmatched one lands at -100000, below even core at 0.
  EXPECT_EQ(PackageTypes::Layer("Data"), -100000);
  // "local" has a layer and may contribute, yet it does not count as a known type.
  EXPECT_FALSE(PackageTypes::IsKnown("local"));
  EXPECT_FALSE(PackageTypes::CanContribute("section", "systems"));
  EXPECT_FALSE(PackageTypes::CanContribute("system", "airlines"));
  EXPECT_FALSE(PackageTypes::CanContribute("data", "safetyVideos"));
  EXPECT_TRUE(PackageTypes::CanContribute("airline", "safetyVideos"));
  EXPECT_TRUE(PackageTypes::CanContribute("local", "seatMaps"));
}

TEST(CatalogIssue, PrintsTheLoadLogLine) {
  CatalogIssue issue{"warning", "p1", std::nullopt, "Bad entry."};
  EXPECT_EQ(issue.ToString(), "warning: [p1] Bad entry.");
  issue.File = "x.json";
  EXPECT_EQ(issue.ToString(), "warning: [p1] x.json: Bad entry.");
  EXPECT_EQ((CatalogIssue{"error", "", "", "M"}).ToString(), "error: [] : M");
  // The origin holds the entry, its package, the package type, the priority and the file; the
  // issue's text shows only the package and the file.
  const Sourced<int> origin{1, "pkg", "data", 100000, "f.json"};
  EXPECT_EQ(CatalogIssue::WarningAt(origin, "W").ToString(), "warning: [pkg] f.json: W");
  EXPECT_EQ(CatalogIssue::ErrorAt(origin, "E").Severity, "error");
  // Absent members are written as null, not left out, so the JSON has the same four members either
  // way.
  EXPECT_EQ(ToJson(CatalogIssue{"error", std::nullopt, std::nullopt, "M"}),
            R"({"severity":"error","package":null,"file":null,"message":"M"})");
}

TEST(PackageManifest, ReadsLenientlyAndIgnoringCase) {
  // One text combines the tolerated oddities: a byte order mark, a comment, member names in
  // another case, a number in quotes and trailing commas.
  const auto manifest = PackageManifest::Parse(
      "\xEF\xBB\xBF// comment\n{\"SchemaVersion\":\"1\",\"ID\":\"a\",\"dependencies\":null,"
      "\"referenceData\":{\"tzdb\":\"b\",\"airports\":\"a\",},\"attribution\":[\"x\",null],}");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->SchemaVersion, 1);
  EXPECT_EQ(manifest->Id, "a");
  EXPECT_FALSE(manifest->Dependencies);
  ASSERT_TRUE(manifest->ReferenceData);
  // Reference data keeps document order: "tzdb" stays first although "airports" would sort before
  // it.
  EXPECT_EQ(manifest->ReferenceData->begin()->first, "tzdb");
  EXPECT_EQ(*manifest->Attribution, (std::vector<std::string>{"x"}));
  // A bare null gives no manifest, while an empty object gives one with default values.
  EXPECT_FALSE(PackageManifest::Parse("null"));
  EXPECT_EQ(PackageManifest::Parse("{}")->SchemaVersion, 0);
  // An explicit null is not the same as a missing member here: missing reads as 0, null throws.
  EXPECT_THROW(PackageManifest::Parse(R"({"schemaVersion":null})"), JsonError);
  EXPECT_THROW(PackageManifest::Parse("{"), JsonError);
  // Invalid UTF-8 becomes U+FFFD rather than failing the read.
  EXPECT_EQ(PackageManifest::Parse("{\"name\":\"a\xFF\"}")->Name, "a\xEF\xBF\xBD");
}

// Parses the text into a tree, then binds the tree to T, the same two steps for each record type
// tested below.
template <typename T>
T Read(const std::string& json) {
  return FromJsonValue<T>(RegistryJson::Parse(json));
}

TEST(RegistryRecords, ReadAsTheirJsonFormsSay) {
  const auto bare = Read<AirlineEntry>(R"({"icao":"ABC"})");
  EXPECT_FALSE(bare.IsAlternate());
  EXPECT_EQ(bare.DisplayName(), "ABC");
  EXPECT_FALSE(bare.Languages);
  // Only the exact code "*" is shown as "Generic"; "**" is treated like an ordinary code.
  EXPECT_EQ(Read<AirlineEntry>(R"({"icao":"*"})").DisplayName(), "Generic");
  EXPECT_EQ(Read<AirlineEntry>(R"({"icao":"**"})").DisplayName(), "**");
  EXPECT_EQ(Read<AirlineEntry>(R"({"icao":"A","name":""})").DisplayName(), "A");
  EXPECT_EQ(Read<AirlineEntry>(R"({"icao":"A","name":"  "})").DisplayName(), "  ");
  // A blank ceased value does not make an alternate; a real one such as "2001" does.
  EXPECT_FALSE(Read<AirlineEntry>(R"({"icao":"A","ceased":"  "})").IsAlternate());
  EXPECT_TRUE(Read<AirlineEntry>(R"({"icao":"A","ceased":"2001"})").IsAlternate());
  // The flag is worked out from the other members, so a written "isAlternate" of false has no
  // effect against custom.
  EXPECT_TRUE(
      Read<AirlineEntry>(R"({"icao":"A","CUSTOM":true,"isAlternate":false})").IsAlternate());
  // Null elements leave lists of texts and records; an empty list stays apart from none.
  const auto fleet = Read<AirlineEntry>(
      R"({"icao":"A","languages":["en",null],"fleet":[null,{"aircraftTypes":[]}]})");
  EXPECT_EQ(*fleet.Languages, (std::vector<std::string>{"en"}));
  ASSERT_EQ(fleet.Fleet->size(), 1u);
  ASSERT_TRUE((*fleet.Fleet)[0].AircraftTypes);
  EXPECT_TRUE((*fleet.Fleet)[0].AircraftTypes->empty());
  // Whole numbers may come in quotes, but a fraction such as 1.5 throws further down instead of
  // being rounded.
  EXPECT_EQ(Read<SystemEntry>(R"({"id":"s","profile":{"animMs":"200"}})").Profile->AnimMs, 200);
  // An empty object still counts as a presentation being there.
  EXPECT_TRUE(Read<SystemEntry>(R"({"id":"s","presentation":{}})").Presentation);

  // These are well-formed JSON with a value of the wrong kind. Booleans get no leniency: neither
  // null nor "true" in quotes will do for custom.
  for (const char* malformed : {
           R"({"icao":"A","custom":null})",
           R"({"icao":"A","custom":"true"})",
           R"({"icao":"A","languages":"en"})",
           R"({"icao":"A","name":5})",
           R"({"icao":"A","fleet":[{"aircraftTypes":"A320"}]})",
       }) {
    EXPECT_THROW(Read<AirlineEntry>(malformed), JsonError) << malformed;
  }
  EXPECT_THROW(Read<SystemEntry>(R"({"id":"s","profile":{"animMs":1.5}})"), JsonError);
  // A null row number fails the seat map: a list of numbers keeps no holes.
  EXPECT_THROW(Read<SeatMapEntry>(R"({"id":"m","decks":[{"exits":[1,null]}]})"), JsonError);
}

TEST(RegistryFileHeader, ReadsAndWritesTheEnvelopeMembers) {
  struct Case {
    const char* json;
    RegistryFileHeader header;
  };
  // A missing schemaVersion reads as 0, a missing or null dataVersion as none, and a repeated
  // member takes its last value, so 1 then 2 gives 2.
  const Case cases[] = {
      {R"({"schemaVersion":1,"dataVersion":"2024.1","registry":"maps","entries":[]})",
       {1, "2024.1", "maps"}},
      {R"({"registry":"airlines"})", {0, std::nullopt, "airlines"}},
      {R"({/* c */"SchemaVersion":"1","DATAVERSION":null,"Registry":"guis",})",
       {1, std::nullopt, "guis"}},
      {R"({"schemaVersion":1,"schemaVersion":2})", {2, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read<RegistryFileHeader>(c.json), c.header) << c.json;
  for (const char* malformed :
       {R"({"schemaVersion":null})", R"({"schemaVersion":"one"})", R"({"registry":5})"}) {
    EXPECT_THROW(Read<RegistryFileHeader>(malformed), JsonError) << malformed;
  }
  EXPECT_EQ(ToJson(RegistryFileHeader{1, std::nullopt, "maps"}),
            R"({"schemaVersion":1,"dataVersion":null,"registry":"maps"})");
}

TEST(RegistryJson, CollapsesRepeatedMembersToTheLastValueInTheFirstPlace) {
  auto value = RegistryJson::Parse(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
  // Works on the tree in place and reaches nested objects: "a" keeps its first position with the
  // value 3, and the inner "x" becomes 2.
  RegistryJson::CollapseRepeats(value);
  std::string text;
  AppendJson(text, value);
  EXPECT_EQ(text, R"({"a":3,"b":{"x":2}})");
}

// The envelope and the entries, read apart, are what the whole tree with its repeats collapsed
// holds.
TEST(RegistryJson, EnvelopeAndEntriesReadApartMatchTheWholeTree) {
  // The set covers entries placed before the other members, repeated, replaced by something that
  // is no array, nested under another member, and roots that are not objects.
  const std::string documents[] = {
      R"({"schemaVersion":1,"registry":"maps","entries":[{"id":"a","x":[1,{"y":2}]},3,"s",null]})",
      R"({"entries":[{"id":"a"}],"registry":"maps","schemaVersion":1,"dataVersion":" 2 "})",
      R"({"entries":[1],"schemaVersion":1,"entries":[{"id":"b","id":"c"},[]]})",
      R"({"entries":[1],"entries":{"a":1}})",
      R"({"entries":[1],"entries":7})",
      R"({"dataVersion":[1,2],"registry":{"a":[]},"other":[{"entries":[1]}],"entries":[]})",
      "\xEF\xBB\xBF{/* note */\"entries\":[{\"id\":\"\xFF\"},],}",
      R"([{"entries":[1]}])",
      R"("text")",
  };
  for (const auto& document : documents) {
    auto tree = RegistryJson::Parse(document);
    RegistryJson::CollapseRepeats(tree);
    // Both passes must see the same string, because ForEachEntry takes the text again along with
    // the envelope read from it.
    std::string text = document;
    const auto envelope = RegistryJson::ReadEnvelope(text);
    ASSERT_EQ(envelope.IsObject, tree.IsObject()) << document;
    // A root that is no object has no members to compare, and AsObject below needs one.
    if (!tree.IsObject()) continue;
    const JsonObject& whole = tree.AsObject();
    for (const char* name : {"schemaVersion", "dataVersion", "registry"}) {
      const JsonValue* expected = whole.Find(name);
      const JsonValue* read = envelope.Members.Find(name);
      ASSERT_EQ(read == nullptr, expected == nullptr) << document << " " << name;
      if (expected == nullptr) continue;
      // For an array or object only the kind is compared, so the envelope is not held to keeping
      // the contents.
      if (expected->IsArray() || expected->IsObject()) {
        EXPECT_EQ(read->IsArray(), expected->IsArray()) << document << " " << name;
        EXPECT_EQ(read->IsObject(), expected->IsObject()) << document << " " << name;
      } else {
        EXPECT_EQ(*read, *expected) << document << " " << name;
      }
    }
    const JsonValue* entries = whole.Find("entries");
    // The last "entries" decides: [1] followed by 7 means no entries, although an array came
    // first.
    ASSERT_EQ(envelope.HasEntries, entries != nullptr && entries->IsArray()) << document;
    std::vector<std::string> streamed;
    // Runs even when there are no entries, in which case the callback must never fire for the
    // final comparison to hold. Positions count from zero, so each must equal the number of
    // entries already received.
    RegistryJson::ForEachEntry(text, envelope, [&](JsonValue& entry, std::size_t position) {
      EXPECT_EQ(position, streamed.size()) << document;
      streamed.emplace_back();
      // Written out as text so that repeats inside an entry are checked too: {"id":"b","id":"c"}
      // must arrive as {"id":"c"}.
      AppendJson(streamed.back(), entry);
    });
    std::vector<std::string> expected;
    if (envelope.HasEntries) {
      for (const auto& entry : entries->AsArray()) {
        expected.emplace_back();
        AppendJson(expected.back(), entry);
      }
      EXPECT_EQ(envelope.EntryCount, expected.size()) << document;
    }
    EXPECT_EQ(streamed, expected) << document;
  }
  // The brace closes an array that is still open, and the error must come from the first pass,
  // before an entry is handed out.
  std::string broken = R"({"entries":[1,}})";
  EXPECT_THROW(RegistryJson::ReadEnvelope(broken), JsonError);
}

}  // namespace
}  // namespace aislewing::registry
