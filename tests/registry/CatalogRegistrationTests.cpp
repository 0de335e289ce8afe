/*
 * Pins down how entries from several packages become one set of registries. Each test writes small
 * JSON packages, loads them and compares the issues, the surviving entries or the record of
 * replaced ones. Layers rise from core through data and airline packages to the local overrides,
 * and a higher layer wins. What winning means depends on the registry: systems, maps and GUIs
 * replace the whole entry, airlines merge member by member, and branding keeps every layer. Issue
 * lists are compared whole and in order, so an extra, missing or moved message fails a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "registry/CatalogFixture.hpp"

namespace aislewing::registry::test {
namespace {

class CatalogRegistrationTest : public CatalogFixture {
 protected:
  // Serialising to text makes member order, leftover nulls and emptied objects part of the
  // comparison.
  static std::string Json(const JsonObject& object) {
    std::string text;
    AppendJson(text, object);
    return text;
  }
  // One line per replacement: registry, key, winning package, losing package. "maps M b-maps
  // a-maps" means that b-maps took M from a-maps.
  static Lines Trail(const PackageCatalog& catalog) {
    Lines lines;
    for (const auto& r : catalog.Registries.Replaced) {
      lines.push_back(r.Registry + " " + r.Key + " " + r.Winner + " " + r.Loser);
    }
    return lines;
  }
};

// Sets three kinds of clash side by side: an id repeated within one file, an id shared by two
// packages of the same layer, and an id taken over by a higher layer. The first two warn; the
// third is the normal way to override and shows up only in the trail.
TEST_F(CatalogRegistrationTest, HigherLayersWinAndSameLayerConflictsWarn) {
  Add(PackageWriter("core", "core")
          .Registry("s.json", "systems",
                    R"([{"id":"generic","name":"core"},{"id":"x","name":"first"},{"id":"y"},
                        {"id":"z"},{"id":"x","name":5}])"),
      "core");
  Add(PackageWriter("pack", "data")
          .Registry("s.json", "systems", R"([{"id":"GENERIC","name":"pack"}])"),
      "pack");
  Add(PackageWriter("a-maps", "data").Registry("m.json", "maps", R"([{"id":"m","name":"a"}])"),
      "a-maps");
  // The id s sits in two files of this one package, which is neither a repeat within a file nor a
  // clash between packages, so no warning is expected for it.
  Add(PackageWriter("b-maps", "data")
          .Registry("m.json", "maps", R"([{"id":"M","name":"b"}])")
          .Registry("seats1.json", "seatMaps", R"([{"id":"s","classes":["first"]}])")
          .Registry("seats2.json", "seatMaps", R"([{"id":"s","classes":["economy"]}])"),
      "b-maps");
  const auto catalog = Load();
  EXPECT_EQ(IssueLines(*catalog),
            (Lines{"warning: [core] s.json: systems entry x appears twice in this file; the later "
                   "one wins.",
                   "error: [core] s.json: systems entry x (entries[4]) is malformed: Expected "
                   "string but found number. Path: $.name.",
                   "warning: [b-maps] m.json: maps entry M is also defined by a-maps at the same "
                   "layer; using b-maps."}));
  const auto& registries = catalog->Registries;
  // The data pack's GENERIC replaces core's generic, since ids match without regard to case.
  EXPECT_EQ(registries.Systems.Find("generic")->Entry.Name, "pack");
  // The key keeps the spelling that came first, although the entry now held under it was written
  // as GENERIC.
  EXPECT_EQ(registries.Systems.begin()->first, "generic");
  // The second x is malformed and never registered, so the first one stays even though the
  // duplicate warning says that the later one wins.
  EXPECT_EQ(registries.Systems.Find("x")->Entry.Name, "first");
  EXPECT_EQ(registries.Maps.Find("m")->Entry.Name, "b");
  EXPECT_EQ(*registries.SeatMaps.Find("s")->Entry.Classes, Lines{"economy"});
  // Within a package the later file wins; the trail below has no line for it because no other
  // package lost anything.
  EXPECT_EQ(registries.SeatMaps.Find("s")->File, "seats2.json");
  // Data packs are read by id: a-maps, b-maps, pack.
  EXPECT_EQ(Trail(*catalog), (Lines{"maps M b-maps a-maps", "systems GENERIC pack core"}));
  // Core wrote five systems entries and the malformed one is not counted: 5 - 1 = 4.
  EXPECT_EQ(Info(*catalog, "core").Entries, 4);
}

// A GUI tied to an airline is accepted only from an airline package that has that airline, through
// an airlines entry or a branding entry naming it. The package's GUIs therefore have to wait until
// its other entries are known. The test also covers the map product, which is stripped from a
// GUI's presentation while the GUI itself stays.
TEST_F(CatalogRegistrationTest, AirlineGuisWaitForTheAirlineCheck) {
  // The product appears once directly and once inside a variant, with different capitals, and the
  // economy variant is a plain string, so the stripping has to search variants, ignore case and
  // step over values that are not objects.
  const std::string productless = R"({"screens":{"map":{"product":"p","zoom":1}},
      "variants":{"premium":{"screens":{"map":{"Product":"q"}}},"economy":"flat"}})";
  Add(PackageWriter("core", "core")
          .Registry("g.json", "guis",
                    R"([{"id":"plain","system":"s"},{"id":"g0","system":"s","airline":"ABC"},
              {"id":"g1","system":"s","AIRLINE":"abc"},
              {"id":"strip","system":"s","presentation":)" +
                        productless + "}]"),
      "core");
  // ABC is known from the airlines entry and DEF only from the brand. The GUIs write them as " abc
  // " and "DEF", so a match must trim spaces and ignore case.
  Add(PackageWriter("air", "airline")
          .Registry("a.json", "airlines", R"([{"icao":"ABC","name":"Abc"}])")
          .Registry("b.json", "branding", R"([{"id":"brand","airline":"def"}])")
          .Registry("g.json", "guis",
                    R"([{"id":"own","system":"s","airline":" abc "},
                        {"id":"by-brand","system":"s","airline":"DEF"},
                        {"id":"foreign","system":"s","airline":"XYZ"},
                        {"id":"nobody","system":"s"},
                        {"id":"g","system":"s","airline":"ABC","default":"yes"},
                        {"id":"shared","system":"s","airline":"ABC"}])"),
      "air");
  aislewing::test::TempDir overrides;
  // The overrides folder has no airline entry of its own, yet its GUI for ABC is expected to be
  // accepted: the rule for airline packages does not bind local overrides.
  overrides.Write("g.json", PackageWriter::RegistryFile(
                                "guis", R"([{"id":"shared","system":"s","airline":"ABC"}])"));
  const auto catalog = Load({}, overrides.Path());
  EXPECT_EQ(IssueLines(*catalog),
            (Lines{"error: [core] g.json: guis entry g0: an airline's GUI comes from an airline "
                   "package, not a core package (ADR-018); skipped.",
                   // The record reads "AIRLINE" as its airline, so the rule reads it too.
                   "error: [core] g.json: guis entry g1: an airline's GUI comes from an airline "
                   "package, not a core package (ADR-018); skipped.",
                   "error: [core] g.json: guis entry strip: screens.map.product is ignored; the "
                   "map product goes on the airline's fleet rule (mapProductId, ADR-018).",
                   "error: [core] g.json: guis entry strip: variants.premium.screens.map.product "
                   "is ignored; the map product goes on the airline's fleet rule (mapProductId, "
                   "ADR-018).",
                   "error: [air] g.json: guis entry foreign: an airline package brings GUIs only "
                   "for its own airlines, and this one has no entry for XYZ (ADR-018); skipped.",
                   "error: [air] g.json: guis entry nobody: an airline package's GUI needs its "
                   "airline (ADR-018); skipped.",
                   "error: [air] g.json: guis entry g is malformed: Expected true or false but "
                   "found string. Path: $.default."}));
  const auto& guis = catalog->Registries.Guis;
  // Only the product members go. The emptied map object stays in place, and the string variant
  // passes through untouched.
  EXPECT_EQ(
      Json(*guis.Find("strip")->Entry.Presentation),
      R"({"screens":{"map":{"zoom":1}},"variants":{"premium":{"screens":{"map":{}}},"economy":"flat"}})");
  EXPECT_NE(guis.Find("own"), nullptr);
  EXPECT_NE(guis.Find("by-brand"), nullptr);
  EXPECT_EQ(guis.Find("shared")->Package, "local-overrides");
  EXPECT_EQ(Trail(*catalog), Lines{"guis shared local-overrides air"});
  // Waiting GUIs count as entries whether or not they are registered later.
  EXPECT_EQ(Info(*catalog, "air").Entries, 8);
  // Of core's four GUIs, g0 and g1 are refused at once and not counted, leaving plain and strip.
  // The airline package above counts all six of its GUIs, even the refused ones, plus one airline
  // and one brand: 6 + 1 + 1 = 8.
  EXPECT_EQ(Info(*catalog, "core").Entries, 2);
}

// Branding entries with the same id are not replaced but stacked, lowest priority first, so that a
// reader can lay each layer over the ones before it. The value n rises from 0 to 4 in the expected
// order, which makes a misplaced layer easy to spot.
TEST_F(CatalogRegistrationTest, BrandingLayersStayInPriorityOrder) {
  Add(PackageWriter("core", "core").Registry("b.json", "branding", R"([{"id":"b","n":0}])"),
      "core");
  Add(PackageWriter("data", "data").Registry("b.json", "branding", R"([{"id":"B","n":1}])"),
      "data");
  Add(PackageWriter("air", "airline")
          .Registry("b.json", "branding", R"([{"id":"b","n":2},{"id":"b","n":3}])"),
      "air");
  aislewing::test::TempDir overrides;
  overrides.Write("b.json", PackageWriter::RegistryFile("branding", R"([{"id":"b","n":4}])"));
  const auto catalog = Load({}, overrides.Path());
  Lines layers;
  for (const auto& layer : *catalog->Registries.Branding.Find("b")) {
    layers.push_back(layer.Package + Json(layer.Entry));
  }
  // Each layer keeps its own spelling of the id, as the B from the data package shows, although
  // all five are found under b.
  EXPECT_EQ(layers,
            (Lines{R"(core{"id":"b","n":0})", R"(data{"id":"B","n":1})", R"(air{"id":"b","n":2})",
                   R"(air{"id":"b","n":3})", R"(local-overrides{"id":"b","n":4})"}));
  // One package giving an id twice adds two layers; only the file's own warning is recorded.
  EXPECT_EQ(IssueLines(*catalog), Lines{"warning: [air] b.json: branding entry b appears twice in "
                                        "this file; the later one wins."});
  // Nothing counts as replaced, because every layer is still present.
  EXPECT_TRUE(catalog->Registries.Replaced.empty());
}

// Core and data packages may describe an airline but not give it an identity. Forbidden members
// are removed one at a time, each with an error, and the rest of the entry is still registered.
// The limits differ by kind: core may set branding strings, a data package may not.
TEST_F(CatalogRegistrationTest, CoreAndDataPackagesLoseIdentityMembersAndImages) {
  Add(PackageWriter("core", "core")
          .Registry("a.json", "airlines", R"([{"icao":"GEN","custom":false}])")
          .Registry("b.json", "branding", R"([{"id":"GENERIC","strings":{"welcome":"Hi"}}])"),
      "core");
  // Capitals in Name and CALLSIGN check that the ban ignores case. The branding entry hides image
  // references in a member, in array elements and deep inside nested objects, and its logos hold
  // one as well.
  Add(PackageWriter("data", "data")
          .Registry(
              "a.json", "airlines",
              R"([{"icao":"ABC","Name":"n","CALLSIGN":"c","fleet":[{"aircraftTypes":["A320"]}]}])")
          .Registry("b.json", "branding",
                    R"([{"id":"abc","strings":{},"logos":{"tail":{"commonsFile":"x.svg"}},
                         "guiOverrides":{"g1":{"logos":{}},"g2":5},
                         "tail":{"commonsFile":"t.svg","inner":{"commonsFile":"i.svg"}},
                         "gallery":[{"commonsFile":"1"},{"caption":"keep"},null,{"commonsFile":"3"}],
                         "deep":{"list":[{"x":{"commonsFile":"d"}}]}}])"),
      "data");
  const auto catalog = Load();
  const std::string tail = " (PKG-02, ADR-010 §6); ignored.";
  // The logos member is removed before images are searched for, so the commonsFile inside it
  // brings no second error. The tail object is likewise reported once and dropped whole, together
  // with its inner image. The name in brackets is just the nearest member or array index, as in x
  // or 3, not the full path.
  EXPECT_EQ(
      IssueLines(*catalog),
      (Lines{"error: [core] a.json: airlines entry GEN: a core package can't set custom" + tail,
             "error: [data] a.json: airlines entry ABC: a data package can't set name" + tail,
             "error: [data] a.json: airlines entry ABC: a data package can't set callsign" + tail,
             "error: [data] b.json: branding entry abc: a data package can't set logos" + tail,
             "error: [data] b.json: branding entry abc: a data package can't set strings" + tail,
             "error: [data] b.json: branding entry abc: a data package can't set "
             "guiOverrides.g1.logos" +
                 tail,
             "error: [data] b.json: branding entry abc: a data package can't reference "
             "images (tail)" +
                 tail,
             "error: [data] b.json: branding entry abc: a data package can't reference "
             "images (0)" +
                 tail,
             "error: [data] b.json: branding entry abc: a data package can't reference "
             "images (3)" +
                 tail,
             "error: [data] b.json: branding entry abc: a data package can't reference "
             "images (x)" +
                 tail}));
  const auto& registries = catalog->Registries;
  // Image objects inside an array become null rather than being erased, so the other elements keep
  // their positions: elements 0 and 3 are nulled, 1 is kept and 2 was null already. As a member,
  // an image object disappears altogether.
  EXPECT_EQ(
      Json(registries.Branding.Find("abc")->front().Entry),
      R"({"id":"abc","guiOverrides":{"g1":{},"g2":5},"gallery":[null,{"caption":"keep"},null,null],"deep":{"list":[{}]}})");
  EXPECT_EQ(Json(registries.Branding.Find("generic")->front().Entry),
            R"({"id":"GENERIC","strings":{"welcome":"Hi"}})");
  const auto& abc = registries.Airlines.Find("ABC")->Entry;
  EXPECT_FALSE(abc.Name);
  EXPECT_FALSE(abc.Callsign);
  // A fleet is not identity, so the data package's rule survives while the name and callsign are
  // gone.
  EXPECT_EQ(abc.Fleet->size(), 1u);
}

// Unlike other registries, a higher airline entry overlays the lower one: members it leaves out
// keep their lower values, nested map overrides merge the same way, and fleet rules are settled
// per aircraft type. The contributors list records which package supplied each part.
TEST_F(CatalogRegistrationTest, AirlinesMergeFieldByFieldAndFleetRuleByRule) {
  Add(PackageWriter("core", "core")
          .Registry(
              "a.json", "airlines",
              R"([{"icao":"ABC","fleet":[{"aircraftTypes":["A320"," A321"],"ifeSystemId":"old"},
                                              {"aircraftTypes":["B738"]},{"ifeSystemId":"typeless"}],
                         "mapOverrides":{"views":["a"],"units":"metric"}},
                        {"icao":"NUL","fleet":null}])"),
      "core");
  Add(PackageWriter("a-data", "data")
          .Registry("x.json", "airlines", R"([{"icao":"XYZ","iata":"XA","languages":["pl"]}])"),
      "a-data");
  Add(PackageWriter("b-data", "data")
          .Registry("x.json", "airlines", R"([{"icao":"xyz","iata":"XB","fleet":null}])"),
      "b-data");
  Add(PackageWriter("air", "airline")
          .Registry("a.json", "airlines",
                    R"([{"icao":"ABC","name":"Abc Air","callsign":"ABC",
                         "fleet":[{"aircraftTypes":["a321"],"ifeSystemId":"new"},
                                  {"aircraftTypes":["E190"]}],
                         "MapOverrides":{"units":"imperial","ramadanTimes":true}}])"),
      "air");
  const auto catalog = Load();
  // Only the two data packages warn, as they share a layer; core and air both define ABC without a
  // warning because their layers differ.
  EXPECT_EQ(IssueLines(*catalog),
            Lines{"warning: [b-data] x.json: airlines entry XYZ is also defined by a-data at the "
                  "same layer; b-data's fields win."});
  const auto& registries = catalog->Registries;
  const auto* abc = registries.Airlines.Find("abc");
  ASSERT_NE(abc, nullptr);
  // The merged entry is credited to its highest contributor, even though some of its members still
  // come from core.
  EXPECT_EQ(abc->Package, "air");
  EXPECT_EQ(abc->Priority, 300000);
  EXPECT_EQ(abc->Entry.Name, "Abc Air");
  Lines fleet;
  // Each rule is shown as system id, first type and number of types, with a dash when no system is
  // set. The count reveals a type left behind in an old rule.
  for (const auto& fit : *abc->Entry.Fleet) {
    fit.AircraftTypes
        ? fleet.push_back(fit.IfeSystemId.value_or("-") + ":" + (*fit.AircraftTypes)[0] + "/" +
                          std::to_string(fit.AircraftTypes->size()))
        : fleet.push_back("none");
  }
  // The new rule takes A321 and stands where the old rule naming it stood; the old rule keeps
  // A320; a rule with no types is dropped; a rule for new types goes last.
  EXPECT_EQ(fleet, (Lines{"new:a321/1", "old:A320/1", "-:B738/1", "-:E190/1"}));
  EXPECT_EQ(abc->Entry.MapOverrides->Units, "imperial");
  EXPECT_EQ(*abc->Entry.MapOverrides->Views, Lines{"a"});
  EXPECT_EQ(abc->Entry.MapOverrides->RamadanTimes, true);
  Lines provenance;
  for (const auto& [path, package] : *registries.AirlineContributors.Find("ABC")) {
    provenance.push_back(path + "=" + package);
  }
  // A path keeps the place where it was first recorded and only its package changes, so units and
  // A321 stay among core's paths but name air. Paths that air introduced follow at the end.
  // MapOverrides from air is filed under core's spelling, mapOverrides.
  EXPECT_EQ(provenance, (Lines{"icao=air", "mapOverrides.views=core", "mapOverrides.units=air",
                               "fleet.A320=core", "fleet.A321=air", "fleet.B738=core", "name=air",
                               "callsign=air", "mapOverrides.ramadanTimes=air", "fleet.E190=air"}));
  const auto& xyz = registries.Airlines.Find("XYZ")->Entry;
  EXPECT_EQ(xyz.Iata, "XB");
  // The languages come from a-data, since b-data leaves them out; only members that are present
  // override.
  EXPECT_EQ(*xyz.Languages, Lines{"pl"});
  EXPECT_TRUE(xyz.Fleet && xyz.Fleet->empty());  // "fleet" given, but never an array
  EXPECT_TRUE(registries.Airlines.Find("NUL")->Entry.Fleet->empty());
  EXPECT_EQ(Trail(*catalog), (Lines{"airlines ABC air core", "airlines XYZ b-data a-data"}));
}

// Three layers spell the same member name, Name and NAME. If they were merged by exact spelling,
// the entry would carry three rival names instead of the topmost one.
TEST_F(CatalogRegistrationTest, MemberNamesMergeIgnoringCaseAndKeepTheirFirstSpelling) {
  // Two separate roots are needed here, so the packages are written directly rather than through
  // Add, which fills only the packages folder.
  PackageWriter("air-a", "airline")
      .Registry("a.json", "airlines", R"([{"icao":"TRI","name":"bottom"}])")
      .WriteFolder(Dir("shipped/air-a"));
  PackageWriter("air-b", "airline")
      .Registry("a.json", "airlines", R"([{"icao":"TRI","Name":"middle"}])")
      .WriteFolder(Dir("installed/air-b"));
  aislewing::test::TempDir overrides;
  overrides.Write("a.json",
                  PackageWriter::RegistryFile("airlines", R"([{"icao":"tri","NAME":"top"}])"));
  const auto catalog =
      Load({{Dir("shipped").string(), "shipped"}, {Dir("installed").string(), "installed"}},
           overrides.Path());
  const auto* tri = catalog->Registries.Airlines.Find("TRI");
  ASSERT_NE(tri, nullptr);
  EXPECT_EQ(tri->Entry.Name, "top");
  EXPECT_EQ(*catalog->Registries.AirlineContributors.Find("TRI")->Find("name"), "local-overrides");
  // The line labels the airline with its final merged name, top, which came from the overrides,
  // but names air-b as the package that replaced air-a.
  EXPECT_EQ(Info(*catalog, "air-a").Replaced, Lines{"top (TRI): replaced by air-b"});
}

// Entries marked custom or ceased do not merge into the airline with the same code; they are kept
// beside it as alternates. The test follows what that does to the IATA lookups, and checks how one
// package's claim on an airline is reported as replaced by another's.
TEST_F(CatalogRegistrationTest, AlternatesIataAliasesAndReplacedLines) {
  Add(PackageWriter("data", "data")
          .Registry("x.json", "airlines", R"([{"icao":"XYZ","iata":"XY"}])"),
      "data");
  // The first ABC is the ordinary entry and the two custom ones are alternates. EXA has no
  // airlines entry at all and is claimed only through the safety video, whose code has to be
  // trimmed first.
  Add(PackageWriter("air-a", "airline")
          .Registry("a.json", "airlines", R"([{"icao":"ABC","iata":"XY"},
                                            {"icao":"ABC","custom":true,"name":"First"}])")
          .Registry("b.json", "airlines",
                    R"([{"icao":"abc","custom":true,"name":"Second","iata":"QQ"}])")
          .Registry("v.json", "safetyVideos",
                    R"([{"id":"v1","airline":" exa "},{"id":"v2","airline":5}])"),
      "air-a");
  Add(PackageWriter("air-b", "airline")
          .Member("name", R"("Bee Air")")
          .Registry("a.json", "airlines", R"([{"icao":"ABC","ceased":"2001","iata":"QQ"}])")
          .Registry("b.json", "branding", R"([{"id":"exa-brand","airline":"EXA"}])"),
      "air-b");
  const auto catalog = Load();
  EXPECT_EQ(IssueLines(*catalog),
            (Lines{"warning: [air-a] a.json: airlines entry ABC appears twice in this file; the "
                   "later one wins.",
                   // The code is noted before the entry is read and found malformed.
                   "error: [air-a] v.json: safetyVideos entry v2 (entries[1]) is malformed: "
                   "Expected string but found number. Path: $.airline.",
                   "warning: [air-a] a.json: IATA code XY is used by both XYZ and ABC; ABC wins "
                   "the alias."}));
  const auto& registries = catalog->Registries;
  Lines alternates;
  for (const auto& alternate : *registries.Alternates.Find("ABC")) {
    alternates.push_back(Registries::AirlineKey(alternate) + "=" + alternate.Entry.DisplayName());
  }
  // An alternate is identified by code and package, so air-a keeps just one: Second, from its
  // later file, displaces First. The entry from air-b has no name and displays its code instead.
  EXPECT_EQ(alternates, (Lines{"abc/air-a=Second", "ABC/air-b=ABC"}));
  // XY is claimed by XYZ in the data layer and ABC in the airline layer, and the higher layer gets
  // the alias.
  EXPECT_EQ(*registries.IataAliases.Find("xy"), "ABC");
  // QQ belongs to alternates only, so it never becomes an alias, but it can still be looked up
  // among the codes, where ABC is listed once although two alternates carry it.
  EXPECT_FALSE(registries.IataAliases.contains("QQ"));
  EXPECT_EQ(*registries.IataCodes.Find("QQ"), Lines{"ABC"});
  // Equal priorities: the package noted last (read later) is the one whose entries stay.
  EXPECT_EQ(Info(*catalog, "air-a").Replaced, Lines{"EXA: replaced by Bee Air"});
  EXPECT_TRUE(Info(*catalog, "air-b").Replaced.empty());
}

}  // namespace
}  // namespace aislewing::registry::test
