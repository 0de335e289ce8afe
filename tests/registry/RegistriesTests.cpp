/*
 * Exercises lookups over registries filled by hand, without loading packages. The fixture holds
 * regular airlines, alternates grouped by code, and two IATA tables; the tests look them up by
 * code, alias and key, and check list order. Seat maps and GUIs are tested on a separate, locally
 * filled object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "registry/Registries.hpp"

namespace aislewing::registry {
namespace {

using Lines = std::vector<std::string>;

// Binds leniently and wraps the record with its origin. The default priority of 300000 lies above
// 0, used for the core-like entries, and below 400000, used for the one that must rank higher.
template <typename T>
Sourced<T> Entry(const std::string& json, std::string package, std::int32_t priority = 300000) {
  return {FromJson<T>(json, JsonReadMode::Lenient), std::move(package), "airline", priority,
          "f.json"};
}

// Turns airlines into keys for comparing: a regular one is "ABC", an alternate adds its package,
// as in "ABC/p".
Lines Keys(const std::vector<Sourced<AirlineEntry>>& airlines) {
  Lines keys;
  for (const auto& airline : airlines) keys.push_back(Registries::AirlineKey(airline));
  return keys;
}

class RegistriesTest : public ::testing::Test {
 protected:
  // The maps are filled directly, so the IATA tables must be kept in step with the entries by
  // hand. XY is an alias of regular XYZ and also a code of DEF's alternate; QQ belongs only to an
  // alternate of ABC.
  RegistriesTest() {
    r_.Airlines.InsertOrAssign("*", Entry<AirlineEntry>(R"({"icao":"*"})", "core", 0));
    r_.Airlines.InsertOrAssign("ABC",
                               Entry<AirlineEntry>(R"({"icao":"ABC","name":"abc air"})", "a"));
    r_.Airlines.InsertOrAssign("XYZ", Entry<AirlineEntry>(R"({"icao":"XYZ","name":"Xyz"})", "x"));
    r_.Alternates["ABC"].push_back(
        Entry<AirlineEntry>(R"({"icao":"ABC","ceased":"1999","name":"ABC Air"})", "p"));
    r_.Alternates["ABC"].push_back(
        Entry<AirlineEntry>(R"({"icao":"ABC","custom":true,"iata":"QQ"})", "q"));
    r_.Alternates["DEF"].push_back(
        Entry<AirlineEntry>(R"({"icao":"DEF","custom":true,"iata":"xy"})", "d"));
    r_.IataAliases.InsertOrAssign("XY", "XYZ");
    r_.IataCodes["XY"].push_back("DEF");
    r_.IataCodes["QQ"].push_back("ABC");
  }
  Registries r_;
};

TEST_F(RegistriesTest, FindsAirlinesByCodeAliasAndKey) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> key;
  };
  // "ABC/P" matches ignoring case and yields the stored "ABC/p". "ABC/a" finds nothing, since
  // package a holds the regular entry, not an alternate. "xy" goes to the regular XYZ before
  // DEF/d, while QQ has no alias and reaches ABC/q.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {" ", std::nullopt},
      {"*", std::nullopt},
      {" abc ", "ABC"},
      {"ABC/P", "ABC/p"},
      {"ABC/a", std::nullopt},
      {"/ABC", std::nullopt},
      {"xy", "XYZ"},
      {"QQ", "ABC/q"},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = r_.FindAirline(c.code);
    ASSERT_EQ(found.has_value(), c.key.has_value()) << c.code.value_or("(none)");
    if (found) {
      EXPECT_EQ(Registries::AirlineKey(*found), *c.key);
    }
  }
}

TEST_F(RegistriesTest, ListsCandidatesRegularFirstAndThroughIataOnlyWhenNeeded) {
  // The part after the slash does not narrow the list: "abc/x" still gives everything under ABC.
  EXPECT_EQ(Keys(r_.AirlineCandidates("abc/x")), (Lines{"ABC", "ABC/p", "ABC/q"}));
  EXPECT_EQ(Keys(r_.AirlineCandidates("XY")), (Lines{"XYZ", "DEF/d"}));
  EXPECT_TRUE(r_.AirlineCandidates("*").empty());
  EXPECT_EQ(r_.FindAlternate("abc", "Q")->Package, "q");
  // Three regular airlines, "*" included, plus three alternates; the IATA tables add nothing.
  EXPECT_EQ(r_.EntryCount(), 6);
  Lines real;
  for (const auto* airline : r_.RealAirlines()) real.push_back(Registries::AirlineKey(*airline));
  // "abc air" and "ABC Air" sort together, the regular one first; "*" is never offered.
  EXPECT_EQ(real, (Lines{"ABC/q", "ABC", "ABC/p", "DEF/d", "XYZ"}));
}

TEST_F(RegistriesTest, SeatMapsAndGuisByPriority) {
  Registries r;
  r.SeatMaps.InsertOrAssign(
      "low", Entry<SeatMapEntry>(R"({"id":"low","aircraftTypes":["A320"]})", "c", 0));
  r.SeatMaps.InsertOrAssign("high",
                            Entry<SeatMapEntry>(R"({"id":"high","aircraftTypes":["a320"]})", "a"));
  r.SeatMaps.InsertOrAssign("tie",
                            Entry<SeatMapEntry>(R"({"id":"tie","aircraftTypes":["A320"]})", "b"));
  r.SeatMaps.InsertOrAssign("none", Entry<SeatMapEntry>(R"({"id":"none"})", "b"));
  // "low" loses with priority 0. "high" and "tie" share 300000, and "high" comes first by id,
  // package and insertion alike.
  EXPECT_EQ(r.SeatMapFor(" A320 ")->Entry.Id, "high");
  EXPECT_FALSE(r.SeatMapFor("B738"));
  EXPECT_FALSE(r.SeatMapFor(" "));
  r.Guis.InsertOrAssign(
      "b", Entry<GuiEntry>(R"({"id":"b","system":"S","airline":"abc","default":true})", "a"));
  r.Guis.InsertOrAssign(
      "a", Entry<GuiEntry>(R"({"id":"a","system":"s","airline":"ABC","default":true})", "a"));
  r.Guis.InsertOrAssign("c",
                        Entry<GuiEntry>(R"({"id":"c","system":"s","airline":"ABC"})", "l", 400000));
  r.Guis.InsertOrAssign("d", Entry<GuiEntry>(R"({"id":"d","system":"other","default":true})", "a"));
  Lines ids;
  for (const auto* gui : r.GuisFor("s")) ids.push_back(gui->Entry.Id);
  // Lower priority comes first, and equal ones go by id, not by insertion: "b" was added before
  // "a".
  EXPECT_EQ(ids, (Lines{"a", "b", "c"}));
  // "c" has the higher priority but is not marked default, so it is passed over for "a".
  EXPECT_EQ(r.AirlineGuiFor("abc", "S")->Entry.Id, "a");
  EXPECT_FALSE(r.AirlineGuiFor("XYZ", "s"));
}

}  // namespace
}  // namespace aislewing::registry
