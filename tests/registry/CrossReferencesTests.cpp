/*
 * Pins down which issues CrossReferences::Check reports, including their wording, order and
 * origin. In the table tests, entries are JSON text with a package, priority and type; Put parses
 * them into fresh registries, and the local Check runs the real one and keeps the messages that
 * begin with the labels under test. ExpectCases compares the result with expected lines, which E
 * and W build from the same default package and file name the entries get. The last test uses
 * CatalogFixture instead: it loads two written packages and compares the whole unfiltered list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/JsonBind.hpp"
#include "registry/CatalogFixture.hpp"
#include "registry/CrossReferences.hpp"
#include "registry/RegistryJson.hpp"

namespace aislewing::registry::test {
namespace {

/// One entry put into the registries, with its origin.
struct Given {
  // A view, not a copy, so the text must outlive the entry; the cases pass string literals. It has
  // to equal one of the names compared in Put, which throws on any other.
  std::string_view Registry;
  std::string Json;
  // Matches the default of E and W, so a case that leaves the package out here can leave it out of
  // its expected lines too.
  std::string Package = "p";
  // Entries with equal priority form one layer in the checks for shared aircraft types and default
  // GUIs. Cases that leave this out therefore put their entries in the same layer.
  std::int32_t Priority = 300000;
  // Like the priority, the type doesn't show in the expected lines, which carry severity, package,
  // file and message. A case that depends on it has to show that through which issues appear.
  std::string Type = "airline";
};

// Takes the entry by value so that callers can move a parsed one in. T follows from the argument:
// an entry struct for most registries, a bare JSON object for branding.
template <typename T>
Sourced<T> Source(const Given& given, T entry) {
  // The braces fill Sourced by position, with the type before the priority, whereas Given has them
  // the other way round. The file name is fixed, and E and W repeat it in their text.
  return {std::move(entry), given.Package, given.Type, given.Priority, "f.json"};
}

// Handles the registries keyed by Id. T is deduced from the map passed in, so the choice of map
// alone decides which entry type the JSON is read as.
template <typename T>
void Put(KeyedMap<Sourced<T>>& map, const Given& given) {
  auto entry = FromJson<T>(given.Json, JsonReadMode::Lenient);
  // Copied before the entry is moved from in the next statement; a reference into the entry would
  // be left looking at a moved-from string. A second entry with the same key replaces the first.
  const std::string key = entry.Id;
  map.InsertOrAssign(key, Source(given, std::move(entry)));
}

// Sends an entry to the registry its name selects. Airlines and branding are stored differently
// from the rest and are handled here; the other names pass their map to the template above.
void Put(Registries& r, const Given& g) {
  if (g.Registry == "airlines") {
    auto entry = FromJson<AirlineEntry>(g.Json, JsonReadMode::Lenient);
    const std::string icao = entry.Icao;
    // Alternates collect in a list per ICAO code, while the main map holds one airline per code.
    // Two entries for XYZ can therefore be present at once, and the first airline case relies on
    // both being checked.
    if (entry.IsAlternate()) {
      r.Alternates[icao].push_back(Source(g, std::move(entry)));
    } else {
      r.Airlines.InsertOrAssign(icao, Source(g, std::move(entry)));
    }
  } else if (g.Registry == "branding") {
    // Branding stays raw JSON rather than being read into a struct, so the letter case of its keys
    // and values of the wrong kind reach the check as written. The id is dereferenced without a
    // test, so each branding fixture must have one.
    JsonValue json = RegistryJson::Parse(g.Json);
    const std::string id = json.AsObject().Find("id")->AsString();
    // Appends instead of replacing: two packages that contribute to the same id are both kept,
    // each with its own origin. The branding test needs this to see separate issues for pa and pb.
    r.Branding[id].push_back(Source(g, std::move(json.AsObject())));
  } else if (g.Registry == "systems") {
    Put(r.Systems, g);
  } else if (g.Registry == "guis") {
    Put(r.Guis, g);
  } else if (g.Registry == "maps") {
    Put(r.Maps, g);
  } else if (g.Registry == "safetyVideos") {
    Put(r.SafetyVideos, g);
  } else if (g.Registry == "portals") {
    Put(r.Portals, g);
  } else if (g.Registry == "aircraftProfiles") {
    Put(r.AircraftProfiles, g);
  } else if (g.Registry == "aircraftTypes") {
    Put(r.AircraftTypes, g);
  } else if (g.Registry == "seatMaps") {
    Put(r.SeatMaps, g);
  } else {
    // Stops the test on a mistyped registry name. Without this the entry would silently go
    // nowhere, and a case that expects no issues would pass without testing anything.
    throw std::runtime_error("no registry " + std::string(g.Registry));
  }
}

/// The generic entries of a complete core package, none of which draws an issue.
const std::vector<Given> Generic{
    {"systems", R"({"id":"generic","profile":{},"presentation":{}})", "core", 0, "core"},
    {"maps", R"({"id":"generic-map"})", "core", 0, "core"},
    {"portals", R"({"id":"generic-portal"})", "core", 0, "core"},
    {"branding", R"({"id":"generic"})", "core", 0, "core"},
    {"airlines", R"({"icao":"*"})", "core", 0, "core"},
};

/// The issues about the entries whose messages start with one of `labels`, as logged.
Lines Check(const std::vector<Given>& given, std::initializer_list<std::string_view> labels) {
  Registries r;
  // The generic entries go in first, so a case can replace one by using its key: the first airline
  // case does so with its own "*" entry. Generic branding can't be replaced this way, only added
  // to.
  for (const auto& entry : Generic) Put(r, entry);
  for (const auto& entry : given) Put(r, entry);
  Lines lines;
  for (const auto& issue : CrossReferences::Check(r)) {
    for (const auto label : labels) {
      // Tests the bare message, not the text from ToString, which starts with the severity and
      // origin. Labels therefore begin with the kind of entry, such as "seat map ", and side
      // issues about a case's supporting entries drop out.
      if (issue.Message.starts_with(label)) {
        lines.push_back(issue.ToString());
        // Adds an issue once even if several labels fit it. The order of the lines stays that of
        // the check, whatever the order of the labels.
        break;
      }
    }
  }
  return lines;
}

// Builds the text ToString gives for an error with an origin. The package defaults to the one in
// Given, so only cases that set their own package need to pass it.
std::string E(const std::string& message, const std::string& package = "p") {
  return "error: [" + package + "] f.json: " + message;
}
// The warning twin of E. Since the severity is part of the compared text, turning a warning into
// an error in the check fails the case.
std::string W(const std::string& message, const std::string& package = "p") {
  return "warning: [" + package + "] f.json: " + message;
}

struct Case {
  const char* What;
  std::vector<Given> Entries;
  // The complete result after filtering, in order. An extra, missing, repeated or reordered issue
  // fails the case, so an entry that appears in no line here is asserted to draw no issue under
  // the labels.
  Lines Expected;
};

// Runs each case against its own registries, with one set of labels for the whole table. A case
// whose issues start with some other text would look clean, so new kinds of message need their
// label added.
void ExpectCases(const std::vector<Case>& cases, std::initializer_list<std::string_view> labels) {
  for (const auto& c : cases) {
    // Names the case in a failure message, since the comparison below is the same line for the
    // whole table. The expectation doesn't abort, so the cases after a failing one still run.
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Check(c.Entries, labels), c.Expected);
  }
}

TEST(CrossReferences, EmptyRegistriesMissEveryGenericEntry) {
  Lines lines;
  for (const auto& issue : CrossReferences::Check(Registries{})) {
    // An absent entry has no package or file to point at. This is why the lines below go straight
    // from the severity to the message, without the bracketed origin that E writes.
    EXPECT_FALSE(issue.Package.has_value());
    EXPECT_FALSE(issue.File.has_value());
    lines.push_back(issue.ToString());
  }
  EXPECT_EQ(lines, (Lines{
                       "error: The generic entry 'generic' is missing (SYS-02, REG-07).",
                       "error: The generic entry 'generic-map' is missing (SYS-02, REG-07).",
                       "error: The generic entry 'generic-portal' is missing (SYS-02, REG-07).",
                       "error: The generic theme 'generic' is missing (BRD-01).",
                       "error: The generic airline entry '*' with the global generic fit is "
                       "missing (01 §2).",
                   }));
  // The counterpart to the list above: it shows that the fixtures in Generic are complete, so the
  // table tests don't need to account for issues caused by them.
  EXPECT_TRUE(Check({}, {""}).empty()) << "complete generic entries draw no issue";
}

// The fit case mixes good and bad rules, and the silent ones matter as much. fleet[1] names the
// system's own ID as its GUI, and fleet[3] names a GUI without a system; neither is reported.
// "none" is exact, so fleet[0] with 'None' is an unknown system, although real IDs match in any
// case. A class inherits the fit's system: class j gets S1 and clashes with g2, which belongs to
// s2, while class f names S2 itself and fits.
TEST(CrossReferences, Airlines) {
  // Shared ending of the messages about GUI and system clashes and about fleet types named twice.
  const std::string adr = " (ADR-014 §2.2).";
  // In the last case, types are grouped ignoring case and reported in their first spelling:
  // fleet[1] has "a20n" and fleet[2] "A20N", giving "a20n: 2 fleet rules". The types missing from
  // the table are listed once each, in order of appearance. Q400 is not among them because it
  // stands only in defaultFit, whose aircraftTypes are ignored.
  ExpectCases(
      {
          {"labels: the generic airline, a regular and an alternate one checked apart",
           {{"airlines", R"({"icao":"*","brandingId":"gone"})", "core", 0, "core"},
            {"airlines", R"({"icao":"XYZ","custom":true,"languages":["en"]})", "my.pack"},
            {"airlines", R"({"icao":"XYZ","name":"X","templateAirline":"*"})"}},
           {E("generic airline: brandingId 'gone' doesn't exist.", "core"),
            E("airline XYZ: templateAirline '*' doesn't exist."),
            W("airline XYZ: templateAirline is only used by custom airlines (BR-41)."),
            W("airline XYZ: no languages; English is assumed."),
            E("airline XYZ (my.pack): a defunct or custom airline needs a name (BR-40, AIR-08).",
              "my.pack")}},
          {"present references are looked up ignoring case, empty and blank ones too",
           {{"airlines",
             R"({"icao":"ABC","name":"A","languages":["en"],"brandingId":"",
                 "pedPortalId":"nope","portalMapId":"GENERIC-MAP","templateAirline":" "})"},
            {"airlines",
             R"({"icao":"DEF","languages":["en"],"brandingId":"Generic",
                 "pedPortalId":"generic-PORTAL","templateAirline":"abc","custom":true,
                 "name":"D"})"}},
           {E("airline ABC: brandingId '' doesn't exist."),
            E("airline ABC: pedPortalId 'nope' doesn't exist."),
            E("airline ABC: templateAirline ' ' doesn't exist."),
            W("airline ABC: templateAirline is only used by custom airlines (BR-41).")}},
          {"fits: systems, GUIs, map products and aircraft types",
           {{"systems", R"({"id":"S1"})"},
            {"systems", R"({"id":"S2"})"},
            {"guis", R"({"id":"g2","system":"s2"})"},
            {"guis", R"({"id":"nosys"})"},
            {"airlines", R"({"icao":"FIT","languages":["en"],"fleet":[
                 {"aircraftTypes":["A320"],"ifeSystemId":"None"},
                 {"aircraftTypes":["A321"],"ifeSystemId":"S1","guiId":"s1"},
                 {"aircraftTypes":["A330"],"ifeSystemId":"S1","guiId":"G2"},
                 {"aircraftTypes":["A340"],"guiId":"g2"},
                 {"aircraftTypes":["A350"],"ifeSystemId":"s1","guiId":"missing"},
                 {"aircraftTypes":["B737"],"ifeSystemId":"none","guiId":"none",
                  "mapProductId":"generic-map"},
                 {"aircraftTypes":["B747"],"ifeSystemId":"unknown","mapProductId":"nomap"},
                 {"aircraftTypes":[]},
                 {"ifeSystemId":"S1","guiId":"nosys"}],
               "defaultFit":{"aircraftTypes":[],"ifeSystemId":"S1","classes":[
                 {"id":"j","guiId":"g2"},
                 {"id":"y","ifeSystemId":"bad"},
                 {"id":"f","ifeSystemId":"S2","guiId":"g2"}]}})"},
            {"aircraftTypes", R"({"id":"A320"})"},
            {"aircraftTypes", R"({"id":"A321"})"},
            {"aircraftTypes", R"({"id":"A330"})"},
            {"aircraftTypes", R"({"id":"A340"})"},
            {"aircraftTypes", R"({"id":"A350"})"},
            {"aircraftTypes", R"({"id":"B737"})"},
            {"aircraftTypes", R"({"id":"B747"})"}},
           {E("airline FIT fleet[0]: ifeSystemId 'None' doesn't exist."),
            W("airline FIT fleet[2]: guiId 'G2' belongs to the s2 system, not S1; it will be "
              "ignored" +
              adr),
            W("airline FIT fleet[4]: guiId 'missing' isn't installed; the airline's default "
              "layout for the system will be used."),
            W("airline FIT fleet[5]: a no-seatback fit names a GUI, which is never shown."),
            W("airline FIT fleet[5]: mapProductId is only shown on a seatback system; a "
              "no-seatback fit shows its portal's map (portalMapId)."),
            E("airline FIT fleet[6]: mapProductId 'nomap' doesn't exist."),
            W("airline FIT fleet[6]: mapProductId is only shown on a seatback system; a "
              "no-seatback fit shows its portal's map (portalMapId)."),
            E("airline FIT fleet[7]: a fleet rule needs aircraftTypes."),
            E("airline FIT fleet[8]: a fleet rule needs aircraftTypes."),
            W("airline FIT defaultFit: aircraftTypes is ignored in defaultFit."),
            W("airline FIT defaultFit class j: guiId 'g2' belongs to the s2 system, not S1; it "
              "will be ignored" +
              adr),
            E("airline FIT defaultFit class y: ifeSystemId 'bad' doesn't exist.")}},
          {"fleet types named twice and types missing from the table",
           {{"aircraftTypes", R"({"id":"A320"})"},
            {"airlines", R"({"icao":"TYP","languages":["en"],"fleet":[
                 {"aircraftTypes":["A320","B738"]},{"aircraftTypes":["a320","a20n"]},
                 {"aircraftTypes":["A20N"]}],"defaultFit":{"aircraftTypes":["B738","Q400"]}})"}},
           {W("airline TYP defaultFit: aircraftTypes is ignored in defaultFit."),
            E("airline TYP A320: 2 fleet rules name this type; an airline has one rule per "
              "aircraft type" +
              adr),
            E("airline TYP a20n: 2 fleet rules name this type; an airline has one rule per "
              "aircraft type" +
              adr),
            W("airline TYP: B738, a20n isn't in the aircraft-type table, so no fit is borrowed "
              "for or from it by family or size (01 §2a).")}},
      },
      {"airline ", "generic airline"});
}

// Exits may lie from 0 up to the deck's row total, both included. Deck main has 20 + 5 + 1 + 4 =
// 30 rows, so 0 and 30 pass while -1 and 31 fail; the second deck is counted on its own and has 2.
// The two business cabins give one error, not two. In the last case the total is 2147483000 * 2 =
// 4294966000, more than a signed 32-bit integer holds, so the sum needs a wider type for exit
// 2147483647 to pass.
TEST(CrossReferences, AircraftTypesAndSeatMaps) {
  const std::string classes = "first, business, premium-economy, economy.";
  // X2 has no size and draws nothing, while "Narrowbody" fails on its capital letter: sizes are
  // compared exactly, unlike type names, where "a320" finds A320.
  ExpectCases(
      {
          {"sizes are exact",
           {{"aircraftTypes", R"({"id":"A320","size":"narrowbody"})"},
            {"aircraftTypes", R"({"id":"X1","size":"Narrowbody"})"},
            {"aircraftTypes", R"({"id":"X2"})"}},
           {E("aircraft type X1: size 'Narrowbody' isn't one of regional, narrowbody, "
              "widebody.")}},
          {"a seat map without types, classes or decks",
           {{"seatMaps", R"({"id":"empty","decks":null})"}},
           {E("seat map empty: no aircraftTypes."), E("seat map empty: no classes.")}},
          {"classes, cabins and exits from 0 to the row total",
           {{"aircraftTypes", R"({"id":"A320"})"},
            {"seatMaps", R"({"id":"sm","aircraftTypes":["a320","B738"],
                 "classes":["economy","coach","first"],
                 "decks":[{"id":"main","cabins":[{"class":"economy","rows":20},
                   {"class":"business","rows":5},{"class":"business","rows":1},
                   {"class":"coach","rows":4}],"exits":[0,30,-1,31]},
                   {"cabins":[{"rows":2}],"exits":[3]}]})"}},
           {E("seat map sm: class 'coach' isn't one of " + classes),
            W("seat map sm: B738 isn't in the aircraft-type table (01 §2a)."),
            E("seat map sm: a cabin of class 'business', which isn't in its classes."),
            E("seat map sm: a cabin of class '', which isn't in its classes."),
            E("seat map sm: class 'first' has no cabin."),
            E("seat map sm, deck main: exit -1 is outside its 30 rows."),
            E("seat map sm, deck main: exit 31 is outside its 30 rows."),
            E("seat map sm, deck : exit 3 is outside its 2 rows.")}},
          {"rows near 2^31 twice are summed without overflow",
           {{"aircraftTypes", R"({"id":"A320"})"},
            {"seatMaps", R"({"id":"big","aircraftTypes":["A320"],"classes":["economy"],
                 "decks":[{"id":"d","cabins":[{"class":"economy","rows":2147483000},
                   {"class":"economy","rows":2147483000}],"exits":[2147483647,-1]}]})"}},
           {E("seat map big, deck d: exit -1 is outside its 4294966000 rows.")}},
      },
      {"aircraft type ", "seat map "});
}

// Only the highest layer that lists a type is examined. In the first case "low" at 100000 loses to
// a and b at 300000, so the count is 2 and the origin is that of a. The type is still spelled
// "a320", as the dropped entry wrote it. In the second case each layer has a single seat map, so
// the higher one simply wins.
TEST(CrossReferences, SeatMapsShareATypeOnlyAcrossLayers) {
  // The label with 3 is there to catch a wrong count: if the lower layer were included, that
  // message would pass the filter and fail the comparison. Issues about single seat maps start
  // differently and are left out.
  ExpectCases(
      {
          {"same layer: one error with the first kept seat map's origin; lower layers ignored",
           {{"seatMaps", R"({"id":"low","aircraftTypes":["a320"]})", "pl", 100000},
            {"seatMaps", R"({"id":"a","aircraftTypes":["A320"]})", "pa"},
            {"seatMaps", R"({"id":"b","aircraftTypes":["B738","A320"]})", "pb"}},
           {E("2 seat maps list a320 (a, b); one per type per layer.", "pa")}},
          {"different layers",
           {{"seatMaps", R"({"id":"a","aircraftTypes":["A320"]})", "pa", 100000},
            {"seatMaps", R"({"id":"b","aircraftTypes":["A320"]})", "pb", 200000}},
           {}},
      },
      {"2 seat maps", "3 seat maps"});
}

// Keys on the path screens, map, product are matched exactly, while the product itself is looked
// up ignoring case: s4 names nothing, and s3 finds generic-map. A blank product in s2 is passed
// over, yet a blank system in g1 is an error, because a GUI must belong to a system.
TEST(CrossReferences, SystemsAndGuis) {
  // The GUI called S1 collides with system s1 despite the letter case. g4 shows the accepted form
  // of a default: it has an airline, and "aaa" finds AAA. An airline that isn't installed is just
  // a warning, unlike a missing system or map product.
  ExpectCases(
      {
          {"systems: warnings profile first, presentation map products",
           {{"systems", R"({"id":"bare"})"},
            {"systems", R"({"id":"s1","profile":{},
                 "presentation":{"screens":{"map":{"product":"lost"}}}})"},
            // Other letter cases are not the map path: nothing is named, nothing reported.
            {"systems", R"({"id":"s4","profile":{},
                 "presentation":{"Screens":{"MAP":{"Product":"lost"}}}})"},
            {"systems", R"({"id":"s2","profile":{},"presentation":{"screens":{"map":
                 {"product":" "}}}})"},
            {"systems", R"({"id":"s3","profile":{},"presentation":{"screens":{"map":
                 {"product":"Generic-Map"}}}})"}},
           {W("system bare: no profile, so it will feel like the generic system (ADR-014 §2.1)."),
            W("system bare: no presentation, so it shows the generic layout (ADR-014 §2.3)."),
            E("system s1: its presentation names the map product 'lost', which doesn't "
              "exist.")}},
          {"GUIs",
           {{"systems", R"({"id":"s1","profile":{},"presentation":{}})"},
            {"airlines", R"({"icao":"AAA","languages":["en"]})"},
            {"guis", R"({"id":"g0","presentation":{}})"},
            {"guis", R"({"id":"g1","system":" "})"},
            {"guis", R"({"id":"S1","system":"s1"})"},
            {"guis", R"({"id":"g2","system":"S1","default":true})"},
            {"guis", R"({"id":"g3","system":"s1","airline":"ZZZ","presentation":
                 {"screens":{"map":{"product":"gone"}}}})"},
            {"guis", R"({"id":"g4","system":"s1","airline":"aaa","default":true})"}},
           {E("gui g0: its system '' doesn't exist."), E("gui g1: its system ' ' doesn't exist."),
            E("gui S1: a GUI can't have a system's ID, which names that system's default layout."),
            E("gui g2: only an airline's GUI can be marked as its default."),
            W("gui g3: airline 'ZZZ' isn't installed."),
            E("gui g3: its presentation names the map product 'gone', which doesn't exist.")}},
      },
      {"system ", "gui "});
}

// Defaults are grouped by airline and system, ignoring case, so a1 (AAA, s1) and a2 (aaa, S1)
// collide and the first one's spelling and origin are reported. "low" is in a lower layer, x isn't
// marked as default, and "nobody" has no airline, so none of them is counted.
TEST(CrossReferences, DefaultGuisShareAnAirlineAndSystemOnlyAcrossLayers) {
  // The system s1 and airline AAA aren't registered here. The issues that draws begin with "gui "
  // and are filtered out, which leaves the grouping as the sole subject.
  ExpectCases(
      {
          {"same layer: one error with the first kept GUI's origin",
           {{"guis", R"({"id":"low","system":"s1","airline":"AAA","default":true})", "pl", 200000},
            {"guis", R"({"id":"a1","system":"s1","airline":"AAA","default":true})", "pa"},
            {"guis", R"({"id":"x","system":"s1","airline":"AAA"})", "px"},
            {"guis", R"({"id":"nobody","system":"s1","default":true})", "pn"},
            {"guis", R"({"id":"a2","system":"S1","airline":"aaa","default":true})", "pb"}},
           {E("2 GUIs are marked as the default for AAA on s1 (a1, a2); only one may be.", "pa")}},
          {"different layers",
           {{"guis", R"({"id":"a1","system":"s1","airline":"AAA","default":true})", "pa", 200000},
            {"guis", R"({"id":"a2","system":"s1","airline":"AAA","default":true})", "pb"}},
           {}},
      },
      {"2 GUIs"});
}

// The end must be strictly later than the start: 30 to 30 fails, 10 to 40 passes. The two are
// compared only if both are given, so v2 and v4 draw no error for them. The provider is matched
// exactly, the airline ignoring case. The generic "*" doesn't count as an installed airline, even
// though its entry is present.
TEST(CrossReferences, SafetyVideos) {
  ExpectCases(
      {
          {"providers, airlines and the start before the end",
           {{"airlines", R"({"icao":"AAA","languages":["en"]})"},
            {"safetyVideos", R"({"id":"v1","airline":"AAA","provider":"YouTube",
                 "startSeconds":30,"endSeconds":30})"},
            {"safetyVideos", R"({"id":"v2","airline":"*","provider":"youtube",
                 "startSeconds":30})"},
            {"safetyVideos", R"({"id":"v3","airline":"aaa","provider":"youtube",
                 "startSeconds":10,"endSeconds":40})"},
            {"safetyVideos", R"({"id":"v4","provider":"youtube","endSeconds":1})"}},
           {E("safety video v1: provider 'YouTube' isn't supported (VID-02)."),
            E("safety video v1: endSeconds must be after startSeconds."),
            W("safety video v2: airline '*' isn't installed."),
            W("safety video v4: airline '' isn't installed.")}},
      },
      {"safety video "});
}

// View names and the keys of autoCycle and parts are matched ignoring case. Values of an
// unexpected kind are skipped, not reported: null, 5 and "x" in a cycle list, an object where a
// phase should have a list, or a view of 7. A stray name in viewNames is a warning, whereas the
// other stray view names are errors.
TEST(CrossReferences, MapProductsAndPortals) {
  // For a part's style and fields, null counts as missing and any other value as present. So the
  // selector's null style is an error while the details' style of 5 is not, and a ticker with null
  // fields fails in m2 while one with fields 5 passes in m3. Field sets named by a string must
  // exist in flightDataFields: "basic" finds "Basic", "extra" finds nothing.
  ExpectCases(
      {
          {"views, auto-cycle places and view names",
           {{"maps", R"({"id":"m1","views":["globe","Route-Map"],
                 "airlineViews":["route-map","cockpit"],
                 "autoCycle":{"Default":[{"view":"globe"},null,5,"x",{"view":"ghost"}],
                   "phases":{"cruise":[{"VIEW":"GLOBE"},{"view":"moon"}],
                     "taxi":{"view":"nope"},"climb":[{"view":7}]}},
                 "viewNames":{"globe":"Globe","moon":"Moon"}})"}},
           {E("map m1: airlineViews names 'cockpit', which isn't in its views."),
            E("map m1: autoCycle default names view 'ghost', which isn't in its views."),
            E("map m1: autoCycle cruise names view 'moon', which isn't in its views."),
            W("map m1: viewNames names 'moon', which isn't in its views.")}},
          {"parts: styles, fields, views and instruments",
           {{"maps", R"({"id":"m2","views":["globe"],"flightDataFields":{"Basic":{}},
                 "parts":{"progress":{"style":"ticker","fields":null},
                   "details":{"style":5,"views":["globe",3,null,"moon"]},
                   "selector":{"style":null,"fields":"basic"},
                   "instruments":{"globe":{},"hud":{}}}})"}},
           {E("map m2: parts.details names view 'moon', which isn't in its views."),
            E("map m2: parts.selector has no style."),
            E("map m2: parts.details doesn't say which fields it shows."),
            E("map m2: parts.progress is a ticker without fields."),
            E("map m2: parts.instruments needs flightDataFields.instruments."),
            E("map m2: parts.instruments names view 'hud', which isn't in its views.")}},
          {"parts: names ignore case, fields of any kind count as present",
           {{"maps", R"({"id":"m3","views":["globe"],"flightDataFields":{"instruments":{}},
                 "parts":{"Progress":{"style":"ticker","fields":5},
                   "DETAILS":{"Style":"list","Fields":"extra"},"instruments":{"GLOBE":1}}})"}},
           {E("map m3: parts.details shows the 'extra' fields, which its flightDataFields "
              "doesn't have.")}},
          {"odd shapes are passed over",
           {{"maps", R"({"id":"m4","autoCycle":"x","flightDataFields":[1],
                 "parts":{"progress":{"style":{"a":1}},"details":[],"selector":"s"}})"},
            {"maps", R"({"id":"m5","autoCycle":{"default":{},"phases":[]}})"}},
           {}},
          {"portals",
           {{"portals", R"({"id":"p1","mapProductId":"m9"})"},
            {"portals", R"({"id":"p2","mapProductId":"GENERIC-map"})"},
            {"portals", R"({"id":"p3","mapProductId":""})"}},
           {E("portal p1: mapProductId 'm9' doesn't exist."),
            E("portal p3: mapProductId '' doesn't exist.")}},
      },
      {"map ", "portal "});
}

// The first case fixes the limits of the title-only warning. 'Aislewing A320' alone is exempt, but
// not beside another title or in lower case. A local profile and one with a path are exempt too,
// and "Confirmed" with a capital doesn't count as confirmed. A profile without any match gets the
// error about that and no warning on top.
TEST(CrossReferences, AircraftProfiles) {
  // These three endings start with a colon because they follow the name of the profile, or of the
  // slot inside it, directly.
  const std::string cs42 = ": confirmed but matched by title only; add match.pathContains (CS-42).";
  const std::string source = ": source must be standard, lvar or unsupported.";
  const std::string valueMap = ": valueMap values must be on, off or unknown.";
  // In the second case the lines repeat on purpose: "ON" and "dim" each break the valueMap rule,
  // and two of the three watch entries lack a variable. One slot can also fail twice, as ifeSwitch
  // does for its source and its blank variable. A source of unsupported needs no variable, so
  // power is silent. The label error comes after those of all the slots, overrides included.
  ExpectCases(
      {
          {"CS-42 and its exceptions",
           {{"aircraftProfiles", R"({"id":"own","confidence":"confirmed",
                 "match":{"titleContains":["Aislewing A320"]}})",
             "d", 100000, "data"},
            {"aircraftProfiles", R"({"id":"mixed","confidence":"confirmed",
                 "match":{"titleContains":["Aislewing A320","Other"]}})",
             "d", 100000, "data"},
            {"aircraftProfiles", R"({"id":"lower","confidence":"confirmed",
                 "match":{"titleContains":["aislewing A320"]}})",
             "d", 100000, "data"},
            {"aircraftProfiles", R"({"id":"mine","confidence":"confirmed",
                 "match":{"titleContains":["Other"]}})",
             "local-overrides", 400000, "local"},
            {"aircraftProfiles", R"({"id":"pathed","confidence":"confirmed",
                 "match":{"titleContains":["Other"],"pathContains":["a320"]}})",
             "d", 100000, "data"},
            {"aircraftProfiles", R"({"id":"likely","confidence":"Confirmed",
                 "match":{"titleContains":["Other"]}})",
             "d", 100000, "data"},
            {"aircraftProfiles", R"({"id":"nomatch","confidence":"confirmed"})", "d", 100000,
             "data"}},
           {W("aircraft profile mixed" + cs42, "d"), W("aircraft profile lower" + cs42, "d"),
            E("aircraft profile nomatch: match needs at least one titleContains or pathContains "
              "string.",
              "d")}},
          {"variables, sign label and watch entries",
           {{"aircraftProfiles", R"({"id":"a5","match":{"pathContains":["x"]},
                 "power":{"source":"unsupported"},
                 "ifeSwitch":{"source":"LVAR","variable":" "},
                 "signs":{"seatbelt":{"source":"standard","variable":"V",
                   "valueMap":{"0":"off","1":"ON","2":"dim","3":"unknown"}},
                   "noSmokingLabel":"smoke"},
                 "doors":{"main":[{"source":"lvar","variable":"D"},{"variable":"E"}]},
                 "overrides":{"cabin":{"source":"lvar"}},
                 "watch":[{"variable":"L:A"},{"variable":""},{"note":"n"}]})",
             "d", 100000, "data"}},
           {E("aircraft profile a5 ifeSwitch" + source, "d"),
            E("aircraft profile a5 ifeSwitch: needs a variable.", "d"),
            E("aircraft profile a5 signs.seatbelt" + valueMap, "d"),
            E("aircraft profile a5 signs.seatbelt" + valueMap, "d"),
            E("aircraft profile a5 doors.main[1]" + source, "d"),
            E("aircraft profile a5 overrides.cabin: needs a variable.", "d"),
            E("aircraft profile a5 signs.noSmokingLabel: unknown label 'smoke'; labels are "
              "noSmoking, noPed, noSmokingNoPed, noMobile.",
              "d"),
            E("aircraft profile a5: every watch entry needs a variable.", "d"),
            E("aircraft profile a5: every watch entry needs a variable.", "d")}},
      },
      {"aircraft profile "});
}

// Unknown wording keys are gathered over all languages and GUI overrides of one contribution,
// without duplicates and in byte order, so the capital in "Welcome" sorts first. The first
// contribution has ten: eight are named, and k08 and k10 become "2 more". k01 occurs twice but
// counts once. Contributions are judged separately, so pb's issue carries its own package.
TEST(CrossReferences, BrandingContributions) {
  // Starts with the full stop that ends the list of keys. In the "few" case the space before it
  // belongs to the last key, "b ", which is reported untrimmed and apart from "b".
  const std::string keys =
      ". The screens read only welcome, welcomeFlight, farewell, cabin_first, cabin_business, "
      "cabin_premium-economy, cabin_economy, guide_title.";
  // Member names are exact here: pb's "Strings" and "SystemOverrides" aren't recognised and draw
  // nothing, and neither does a systemOverrides of 5, which isn't an object. Names under
  // guiOverrides ignore case and may be a system or a GUI, so S1 and G1 are both found.
  ExpectCases(
      {
          {"wording keys, old system overrides and unknown GUI overrides, per contribution",
           {{"systems", R"({"id":"s1"})"},
            {"guis", R"({"id":"g1","system":"s1"})"},
            {"branding", R"({"id":"acme",
                 "strings":{"en":{"welcome":"","k10":"","k03":"","Welcome":"","k01":""},
                   "fr":{"k02":""},"de":"x"},
                 "guiOverrides":{"S1":{"strings":{"en":{"k04":"","k05":"","k06":"","k07":"",
                   "k08":"","k01":""}}},"G1":{},"nope":5},
                 "systemOverrides":{}})",
             "pa", 300000},
            {"branding", R"({"id":"acme","guiOverrides":{"ghost":{}},
                 "Strings":{"en":{"k99":""}},"SystemOverrides":{}})",
             "pb", 300001},
            {"branding", R"({"id":"few","strings":{"en":{"b":"","a":"","b ":"",
                 "cabin_first":""}},"systemOverrides":5})"}},
           {W("branding acme: no screen shows this wording: Welcome, k01, k02, k03, k04, k05, "
              "k06, k07 and 2 more" +
                  keys,
              "pa"),
            W("branding acme: systemOverrides isn't used any more; put them under guiOverrides, "
              "keyed by the system's ID (ADR-014 §2.2).",
              "pa"),
            W("branding acme: guiOverrides names 'nope', which isn't installed.", "pa"),
            W("branding acme: guiOverrides names 'ghost', which isn't installed.", "pb"),
            W("branding few: no screen shows this wording: a, b, b " + keys)}},
      },
      {"branding "});
}

/// A catalog on disk that breaks one rule of every pass: the whole list pins the order of the
/// passes and where each issue points.
class CrossReferencesCatalogTest : public CatalogFixture {};

TEST_F(CrossReferencesCatalogTest, LoadedCatalogIssuesInPassOrder) {
  // The portals file leaves out generic-portal for the first pass to find. The other generic
  // entries are present, so that pass gives a single line. The seat maps have no decks, and their
  // class economy isn't reported as lacking a cabin.
  Add(PackageWriter("core", "core")
          .Registry("systems.json", "systems",
                    R"([{"id":"generic","profile":{},"presentation":{}},
                        {"id":"sys","presentation":{}}])")
          .Registry("maps.json", "maps",
                    R"([{"id":"generic-map"},{"id":"m","views":["globe"],
                        "airlineViews":["moon"]}])")
          .Registry("portals.json", "portals", R"([{"id":"por","mapProductId":"nomap"}])")
          .Registry("branding.json", "branding", R"([{"id":"generic"}])")
          .Registry("airlines.json", "airlines", R"([{"icao":"*"}])")
          .Registry("types.json", "aircraftTypes", R"([{"id":"A320","size":"huge"}])")
          .Registry("seats.json", "seatMaps",
                    R"([{"id":"sm1","aircraftTypes":["A320"],"classes":["economy"]},
                        {"id":"sm2","aircraftTypes":["a320"],"classes":["economy"]},
                        {"id":"sm3","aircraftTypes":["B738"],"classes":["economy"]}])")
          .Registry("profiles.json", "aircraftProfiles", R"([{"id":"prof"}])"),
      "core");
  // g1 and the pair d1 and d2 break different GUI rules, one per entry and one across entries.
  // Their order in the result shows that single GUIs are checked before shared defaults, as with
  // sm3 and the pair sm1 and sm2.
  Add(PackageWriter("acme", "airline")
          .Registry("airline.json", "airlines",
                    R"([{"icao":"ACM","name":"Acme","languages":["en"],"brandingId":"nobrand"}])")
          .Registry("guis.json", "guis",
                    R"([{"id":"g1","system":"gone","airline":"ACM"},
                        {"id":"d1","system":"generic","airline":"ACM","default":true},
                        {"id":"d2","system":"generic","airline":"ACM","default":true}])")
          .Registry("videos.json", "safetyVideos",
                    R"([{"id":"v","airline":"ACM","provider":"vimeo","language":"en",
                         "videoId":"x"}])")
          .Registry("branding.json", "branding", R"([{"id":"acme","systemOverrides":{}}])"),
      "acme");
  const auto catalog = Load();
  // Loading must be free of issues first: otherwise an entry might have been rejected or altered
  // before the check saw it, and the list below would be misleading. The assertion ends the test
  // there.
  ASSERT_EQ(IssueLines(*catalog), Lines{});

  Lines lines;
  // No label filter here, unlike in the table tests, so an unplanned issue from any pass fails the
  // comparison.
  for (const auto& issue : CrossReferences::Check(catalog->Registries)) {
    lines.push_back(issue.ToString());
  }
  // Follows the order of the passes, not that of packages or files: generic entries, airlines,
  // aircraft types, seat maps, systems, GUIs, safety videos, maps, portals, profiles, branding.
  // Lines from core and acme therefore alternate. A new pass, or one that moves, has to be
  // reflected here.
  EXPECT_EQ(
      lines,
      (Lines{
          "error: The generic entry 'generic-portal' is missing (SYS-02, REG-07).",
          "error: [acme] airline.json: airline ACM: brandingId 'nobrand' doesn't exist.",
          "error: [core] types.json: aircraft type A320: size 'huge' isn't one of regional, "
          "narrowbody, widebody.",
          "warning: [core] seats.json: seat map sm3: B738 isn't in the aircraft-type table "
          "(01 §2a).",
          "error: [core] seats.json: 2 seat maps list A320 (sm1, sm2); one per type per layer.",
          "warning: [core] systems.json: system sys: no profile, so it will feel like the "
          "generic system (ADR-014 §2.1).",
          "error: [acme] guis.json: gui g1: its system 'gone' doesn't exist.",
          "error: [acme] guis.json: 2 GUIs are marked as the default for ACM on generic (d1, "
          "d2); only one may be.",
          "error: [acme] videos.json: safety video v: provider 'vimeo' isn't supported "
          "(VID-02).",
          "error: [core] maps.json: map m: airlineViews names 'moon', which isn't in its views.",
          "error: [core] portals.json: portal por: mapProductId 'nomap' doesn't exist.",
          "error: [core] profiles.json: aircraft profile prof: match needs at least one "
          "titleContains or pathContains string.",
          "warning: [acme] branding.json: branding acme: systemOverrides isn't used any more; "
          "put them under guiOverrides, keyed by the system's ID (ADR-014 §2.2).",
      }));
  // The result is the caller's to extend, and the same registries give the same list.
  EXPECT_EQ(CrossReferences::Check(catalog->Registries),
            CrossReferences::Check(catalog->Registries));
}

}  // namespace
}  // namespace aislewing::registry::test
