/*
 * Feeds short JSON texts to the entry reader and checks the fields that come out, the shapes it
 * refuses and the text a sourced entry prints. Parsing goes through one helper that fixes the
 * lenient mode, so the cases differ only in their JSON. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "registry/AircraftProfileEntry.hpp"
#include "registry/Sourced.hpp"

namespace aislewing::registry {
namespace {

AircraftProfileEntry ReadProfileEntry(std::string_view json) {
  return FromJson<AircraftProfileEntry>(json, JsonReadMode::Lenient);
}

TEST(AircraftProfileEntry, MinimalEntryLeavesEverythingElseAbsent) {
  const auto entry =
      ReadProfileEntry(R"({"id": "c172", "name": "Cessna", "match": {"titleContains": ["172"]}})");
  // Starts from a default-built entry and sets just the three fields in the text, so one
  // comparison covers the untouched ones too.
  AircraftProfileEntry expected;
  expected.Id = "c172";
  expected.Name = "Cessna";
  expected.Match = ProfileMatch{std::vector<std::string>{"172"}, std::nullopt};
  EXPECT_EQ(entry, expected);
}

TEST(AircraftProfileEntry, ReadingRules) {
  const auto entry = ReadProfileEntry(R"({
    // registry files may carry comments
    "$comment": "ignored",
    "ID": "a", "IcaoTYPE": "A20N",
    "power": {"source": "standard", "variable": "ELECTRICAL MASTER BATTERY", "onAbove": "0.25"},
    "doors": {"main": [{"source": "lvar", "variable": "DOOR", "valueMap": {"1": "on", "0": "closed"}}]},
    "signs": {"noSmokingLabel": 3},
    "overrides": {},
    "watch": [],
  })");
  EXPECT_EQ(entry.Id, "a");
  EXPECT_EQ(entry.IcaoType, "A20N");
  ASSERT_TRUE(entry.Power);
  // The value is quoted in the text but still read as a number; a word such as "high" throws.
  EXPECT_EQ(entry.Power->OnAbove, 0.25);
  ASSERT_TRUE(entry.Doors && entry.Doors->Main);
  const auto& door = entry.Doors->Main->at(0);
  EXPECT_EQ(door.ValueMap, (OrderedMap<std::string, std::string>{{"1", "on"}, {"0", "closed"}}));
  ASSERT_TRUE(entry.Signs);
  // A number is accepted here and keeps its kind, while a number for the name throws.
  EXPECT_TRUE(entry.Signs->NoSmokingLabel.IsNumber());
  EXPECT_EQ(entry.Overrides, (OrderedMap<std::string, ProfileVariable>{}));
  EXPECT_EQ(entry.Watch, std::vector<ProfileWatch>{});
  EXPECT_FALSE(entry.IfeSwitch);
}

TEST(AircraftProfileEntry, WrongKindsMakeTheEntryUnreadable) {
  // Each text holds one value of the wrong kind, for instance a list where power needs an object.
  for (const char* json : {
           R"({"id": "a", "power": [{"source": "lvar"}]})",
           R"({"id": "a", "doors": {"main": {"source": "lvar"}}})",
           R"({"id": "a", "power": {"onAbove": "high"}})",
           R"({"id": "a", "match": {"titleContains": [1]}})",
           R"({"id": "a", "power": {"valueMap": {"1": true}}})",
           R"({"id": "a", "name": 5})",
       }) {
    SCOPED_TRACE(json);
    EXPECT_THROW(ReadProfileEntry(json), JsonError);
  }
}

TEST(AircraftProfileEntry, SourcedEntryPrintsItsOrigin) {
  Sourced<ProfileWatch> sourced{{"L:X", std::nullopt}, "pkg", "data", 100000, "profiles.json"};
  std::ostringstream text;
  text << sourced;
  // The absent note prints as nothing, which leaves two spaces before the brace.
  EXPECT_EQ(text.str(),
            "Sourced { Entry = ProfileWatch { Variable = L:X, Note =  }, Package = pkg, "
            "PackageType = data, Priority = 100000, File = profiles.json }");
}

}  // namespace
}  // namespace aislewing::registry
