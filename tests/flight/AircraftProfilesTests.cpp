/*
 * Checks how registry entries written as JSON become an ordered list of aircraft profiles, how one
 * profile is picked for the loaded aircraft, and how its rules turn a telemetry sample into cabin
 * state, sign labels, a door count and a list of variables to watch. Matching tests send data
 * through Entry, Sourced and Registry into AircraftProfiles::FromRegistry, while the field test
 * calls AircraftProfile::From directly. Tests about reading values mostly build rules and profiles
 * by hand, so a JSON problem does not show up there. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/JsonReader.hpp"
#include "flight/AircraftProfiles.hpp"

namespace aislewing::flight {
namespace {

using registry::AircraftProfileEntry;
using registry::ProfileVariable;
using Names = std::vector<std::string>;

// Goes through JSON instead of setting members, so the tests that use it also check the key names
// of an entry.
AircraftProfileEntry Entry(const std::string& json) {
  return FromJson<AircraftProfileEntry>(json, JsonReadMode::Lenient);
}

// Priority and package are the parts of the origin that the tests look at; the other two strings
// are the same for all entries.
registry::Sourced<AircraftProfileEntry> Sourced(const std::string& json, std::int32_t priority,
                                                std::string package = "pkg") {
  return {Entry(json), std::move(package), "data", priority, "profiles.json"};
}

// Entries are keyed by their id, so two entries with the same id in one test would leave only the
// later one. Give each its own id.
registry::Registries Registry(
    std::initializer_list<registry::Sourced<AircraftProfileEntry>> entries) {
  registry::Registries registries;
  for (const auto& entry : entries) registries.AircraftProfiles.InsertOrAssign(entry.Entry.Id, entry);
  return registries;
}

// The default threshold of 0.5 puts a switch value of 1 on and 0 off. It must also equal the
// threshold a profile gets when its JSON has no onAbove, because whole rules are compared with the
// result of this helper.
VariableRule Rule(std::string source, std::string variable, double onAbove = 0.5) {
  return VariableRule{std::move(source), std::move(variable), onAbove, std::nullopt};
}

sim::SimAircraft Aircraft(std::string title, std::optional<std::string> path = std::nullopt) {
  sim::SimAircraft aircraft;
  aircraft.Title = std::move(title);
  aircraft.Path = std::move(path);
  return aircraft;
}

// The sample gets a map even for an empty list, so WithLVars({}) means "no variables known" and
// not a null map.
sim::SimTelemetry WithLVars(std::initializer_list<std::pair<const char*, double>> values) {
  sim::SimTelemetry sample;
  auto lvars = std::make_shared<sim::LVarMap>();
  for (const auto& [name, value] : values) lvars->InsertOrAssign(std::string(name), value);
  sample.LVars = std::move(lvars);
  return sample;
}

TEST(AircraftProfiles, RegistryOrderIsPriorityThenId) {
  // The highest priority comes first: Z at 300000 leads and c at 0 is last. The entries a and b
  // tie at 100 and fall back to id order, although b was inserted before a.
  const auto profiles = AircraftProfiles::FromRegistry(Registry({
      Sourced(R"({"id":"b","match":{"titleContains":["x"]}})", 100),
      Sourced(R"({"id":"a","match":{"titleContains":["x"]}})", 100),
      Sourced(R"({"id":"Z","match":{"titleContains":["x"]}})", 300000, "airline.pkg"),
      Sourced(R"({"id":"c","match":{"titleContains":["x"]}})", 0),
  }));
  Names ids;
  for (const auto& profile : profiles) ids.push_back(profile.Id);
  EXPECT_EQ(ids, (Names{"Z", "a", "b", "c"}));
  EXPECT_EQ(profiles[0].Package, "airline.pkg");
}

TEST(AircraftProfiles, PathMatchAnywhereBeatsAnEarlierTitleMatch) {
  // By priority the list becomes a, b, c, d. The entry that can match by path is deliberately not
  // the first one.
  const auto profiles = AircraftProfiles::FromRegistry(Registry({
      Sourced(R"({"id":"a","match":{"titleContains":["a320"]}})", 200),
      Sourced(R"({"id":"b","match":{"titleContains":["nothing"],"pathContains":["fbw-a32nx"]}})",
              100),
      Sourced(R"({"id":"c","match":{"titleContains":["NEO"]}})", 100),
      Sourced(R"({"id":"d"})", 50),  // no match part: never chosen
  }));
  // The title alone would fit both a ("a320") and c ("NEO"). The profile b still wins, because a
  // path hit anywhere in the list goes before any title hit; its lower-case text is found in the
  // upper-case folder name.
  const auto byPath = Aircraft("Airbus A320 Neo", "SimObjects/Airplanes/FBW-A32NX/aircraft.cfg");
  const auto* chosen = AircraftProfiles::Match(profiles, &byPath);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->Id, "b");
  EXPECT_EQ(chosen->MatchKind(byPath), "path");

  // Without a path only titles count, ignoring case, in list order.
  for (const auto& path : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An empty path behaves like an absent one. Both a and c fit this title, so the earlier a is
    // taken.
    const auto byTitle = Aircraft("AIRBUS A320 NEO", path);
    chosen = AircraftProfiles::Match(profiles, &byTitle);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->Id, "a");
    EXPECT_EQ(chosen->MatchKind(byTitle), "title");
  }
  const auto unknown = Aircraft("Cessna 172");
  EXPECT_EQ(AircraftProfiles::Match(profiles, &unknown), nullptr);
  EXPECT_EQ(AircraftProfiles::Match(profiles, nullptr), nullptr);
  // A profile that cannot match stays in the list with empty match texts; it is not dropped when
  // the list is built.
  EXPECT_EQ(profiles.back().Id, "d");
  EXPECT_TRUE(profiles.back().TitleContains.empty());
  EXPECT_TRUE(profiles.back().PathContains.empty());
}

TEST(AircraftProfiles, ProfileTakesTheEntrysRules) {
  const auto profile = AircraftProfile::From(Entry(R"({
    "id": "fbw-a32nx", "name": "A32NX", "icaoType": "A20N", "aircraftVersion": "0.12",
    "lastVerified": "2024-05-01", "confidence": "confirmed",
    "match": {"titleContains": ["A320"]},
    "power": {"source": "standard", "variable": "ELECTRICAL MAIN BUS VOLTAGE", "onAbove": 20},
    "ifeSwitch": {"source": "lvar", "variable": " l:A32NX_IFE ", "valueMap": {"1": "on"}},
    "doors": {"main": [
      {"source": "standard", "variable": "INTERACTIVE POINT OPEN:0"},
      {"source": "unsupported", "variable": "INTERACTIVE POINT OPEN:1"},
      {"source": "lvar", "variable": "  "},
      {"source": "lvar", "variable": "A32NX_DOOR_2"}
    ]},
    "signs": {"seatbelt": {"source": "lvar", "variable": "XMLVAR_SEATBELT"},
              "noSmokingLabel": {"variable": "L:A32NX_NOSMOKE_MODE", "values": {"1": "noPed"}}},
    "watch": [{"variable": "A32NX_X", "note": "x"}, {"variable": " "}, {"variable": "L:Y"}]
  })"),
                                             "fbw.a32nx");
  EXPECT_EQ(profile.Name, "A32NX");
  EXPECT_EQ(profile.IcaoType, "A20N");
  // The threshold of 20 comes from onAbove in the entry and replaces the default of 0.5.
  EXPECT_EQ(profile.Power, Rule("standard", "ELECTRICAL MAIN BUS VOLTAGE", 20));
  ASSERT_TRUE(profile.IfeSwitch);
  // The name " l:A32NX_IFE " is trimmed and its prefix becomes upper case. Only the name is
  // compared here, since this rule also carries a value map that Rule() would not set.
  EXPECT_EQ(profile.IfeSwitch->Variable, "L:A32NX_IFE");
  // Two of the four doors are left out: the one with an unsupported source and the one whose name
  // is only spaces. The last door gains the "L:" prefix it lacked.
  EXPECT_EQ(profile.MainDoors,
            (std::vector<VariableRule>{Rule("standard", "INTERACTIVE POINT OPEN:0"),
                                       Rule("lvar", "L:A32NX_DOOR_2")}));
  EXPECT_EQ(profile.Seatbelt, Rule("lvar", "L:XMLVAR_SEATBELT"));
  // The entry has a noSmokingLabel but no no-smoking switch rule. The label must not be taken for
  // the switch.
  EXPECT_EQ(profile.NoSmoking, std::nullopt);
  EXPECT_EQ(profile.Verified, "2024-05-01");
  EXPECT_EQ(profile.Package, "fbw.a32nx");
  // The blank watch entry is dropped, so two of three remain.
  ASSERT_EQ(profile.Watch.size(), 2u);
  EXPECT_EQ(profile.Watch[0], (registry::ProfileWatch{"L:A32NX_X", "x"}));
  EXPECT_EQ(profile.Watch[1].Variable, "L:Y");
  // The order is fixed: seatbelt sign, IFE switch, doors, label variable, then the watch list.
  // Standard variables such as the bus voltage and door 0 are left out, because they are not L:
  // variables.
  EXPECT_EQ(profile.LVars(), (Names{"L:XMLVAR_SEATBELT", "L:A32NX_IFE", "L:A32NX_DOOR_2",
                                    "L:A32NX_NOSMOKE_MODE", "L:A32NX_X", "L:Y"}));

  // Without a lastVerified date the verifiedBy text is used, and with neither the result is an
  // empty string. The missing label falls back to the default rule.
  const auto bare = AircraftProfile::From(Entry(R"({"id":"x","verifiedBy":"crew"})"), std::nullopt);
  EXPECT_EQ(bare.Verified, "crew");
  EXPECT_EQ(bare.NoSmokingLabel, SignLabelRule::Default());
  EXPECT_EQ(AircraftProfile::From(Entry(R"({"id":"x"})"), std::nullopt).Verified, "");
}

TEST(AircraftProfiles, NormalizedLVarNames) {
  // Exactly one prefix is handled. A bare name gets "L:" and a lower-case "l:" is raised, but in
  // "L:l:NAME" the second prefix counts as part of the name and stays.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"NAME", "L:NAME"}, {" L:NAME ", "L:NAME"}, {"l:NAME", "L:NAME"}, {"L:l:NAME", "L:l:NAME"}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(VariableRule::NormalizeLVar(name), expected);
}

TEST(AircraftProfiles, EachVariableSourceIsRead) {
  sim::SimTelemetry sample = WithLVars({{"L:X", 0.7}});
  sample.BatteryMaster = true;
  sample.MainBusVolts = 27.5;
  sample.SeatbeltsSwitch = true;
  sample.NoSmokingSwitch = false;
  sample.DoorsOpen = std::make_shared<const std::vector<double>>(std::vector{0.0, 1.0});
  struct Case {
    VariableRule Rule;
    std::optional<double> Value;
    std::optional<bool> On;
  };
  // Switches read as 1 or 0. The threshold itself is not on: 27.5 volts against an onAbove of 27.5
  // gives false. A door index may have spaces and a plus sign, so ": +1 " reads door 1, while 2 is
  // past the end of the two doors, and -1 and "one" are no index; these give no value. An empty
  // source is read as a standard variable, but "lvar" looks only in the L: map, even for a name
  // that the standard source knows.
  const std::vector<Case> cases{
      {Rule("lvar", "L:X"), 0.7, true},
      {Rule("lvar", "L:MISSING"), std::nullopt, std::nullopt},
      {Rule("standard", "ELECTRICAL MASTER BATTERY"), 1, true},
      {Rule("standard", "ELECTRICAL MAIN BUS VOLTAGE", 27.5), 27.5, false},
      {Rule("standard", "CABIN SEATBELTS ALERT SWITCH"), 1, true},
      {Rule("standard", "CABIN NO SMOKING ALERT SWITCH"), 0, false},
      {Rule("standard", "INTERACTIVE POINT OPEN:1"), 1, true},
      {Rule("standard", "INTERACTIVE POINT OPEN: +1 "), 1, true},
      {Rule("standard", "INTERACTIVE POINT OPEN:2"), std::nullopt, std::nullopt},
      {Rule("standard", "INTERACTIVE POINT OPEN:-1"), std::nullopt, std::nullopt},
      {Rule("standard", "INTERACTIVE POINT OPEN:one"), std::nullopt, std::nullopt},
      {Rule("standard", "GENERAL ENG COMBUSTION:1"), std::nullopt, std::nullopt},
      {Rule({}, "ELECTRICAL MASTER BATTERY"), 1, true},
      {Rule("lvar", "ELECTRICAL MASTER BATTERY"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule.Variable);
    EXPECT_EQ(c.Rule.Read(sample), c.Value);
    // A value that cannot be read leaves the on state absent too. It must not turn into false,
    // which would claim that the switch is off.
    EXPECT_EQ(c.Rule.IsOn(sample), c.On);
  }
  // With no door list at all the reading is absent, the same as for an index past the end.
  sample.DoorsOpen = nullptr;
  EXPECT_EQ(Rule("standard", "INTERACTIVE POINT OPEN:0").Read(sample), std::nullopt);
}

TEST(AircraftProfiles, ValueMapKeysWholeReadingsByTheirDigits) {
  auto rule = Rule("lvar", "L:SW");
  // Once a value map is set it decides alone and the threshold no longer counts: a reading of 4 is
  // above 0.5, yet it has no key and gives no answer. A key mapped to "unknown" gives none either.
  rule.ValueMap = OrderedMap<std::string, std::string>{
      {"0", "off"}, {"2", "on"}, {"2.5", "on"}, {"-1", "on"}, {"3", "unknown"}};
  // Tiny float noise is removed before the lookup, so 2.0000004 finds "2" and -0.0000001 finds
  // "0", not "-0". Real fractions are kept: 2.5 finds its own key, and 1.9 is not rounded up to
  // "2".
  const std::vector<std::pair<double, std::optional<bool>>> cases{
      {2.0000004, true}, {2.5, true},       {0, false},        {-0.0000001, false},
      {-1, true},        {3, std::nullopt}, {4, std::nullopt}, {1.9, std::nullopt}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(rule.IsOn(WithLVars({{"L:SW", value}})), on);
  }
}

TEST(AircraftProfiles, CabinIsReadThroughTheProfile) {
  AircraftProfile profile;
  profile.Id = "p";
  // The profile's own door rules are used only with this confidence; the end of the test lowers
  // it.
  profile.Confidence = "confirmed";
  profile.Power = Rule("lvar", "L:POWER");
  profile.IfeSwitch = Rule("lvar", "L:IFE");
  profile.Seatbelt = Rule("standard", "CABIN SEATBELTS ALERT SWITCH");
  profile.NoSmoking = Rule("lvar", "L:NOSMOKE");
  profile.MainDoors = {Rule("lvar", "L:DOOR1"), Rule("lvar", "L:DOOR2")};

  struct Case {
    const char* Name;
    sim::SimTelemetry Sample;
    ProfileUse Use;
    CabinState Expected;
  };
  // The seatbelt switch is on in each case, so an absent seatbelt in an expected state shows that
  // the sign was held back and not that it was unreadable.
  auto base = [](std::initializer_list<std::pair<const char*, double>> values) {
    auto sample = WithLVars(values);
    sample.SeatbeltsSwitch = true;
    return sample;
  };
  // The expected values are profile id, power, main doors open, seatbelt and no smoking. One open
  // door is enough, even if the other cannot be read. With power off the seatbelt sign is absent
  // although its switch is on. With power on but the IFE switch unreadable, power is absent and
  // not true, yet the sign is still read. The use flags are {ignore signs, ignore power}: with
  // power ignored, L:POWER at 0 no longer hides the seatbelt sign.
  const std::vector<Case> cases{
      {"all on",
       base({{"L:POWER", 1}, {"L:IFE", 1}, {"L:NOSMOKE", 0}, {"L:DOOR2", 1}}),
       {},
       {"p", true, true, true, false}},
      {"power off, switch unknown",
       base({{"L:POWER", 0}}),
       {},
       {"p", false, std::nullopt, std::nullopt, std::nullopt}},
      {"power on, switch unknown",
       base({{"L:POWER", 1}, {"L:DOOR1", 0}}),
       {},
       {"p", std::nullopt, false, true, std::nullopt}},
      {"signs ignored",
       base({{"L:POWER", 1}, {"L:IFE", 1}}),
       {true, false},
       {"p", true, std::nullopt, std::nullopt, std::nullopt}},
      {"power ignored",
       base({{"L:POWER", 0}}),
       {false, true},
       {"p", std::nullopt, std::nullopt, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(AircraftProfiles::ReadCabin(&profile, c.Sample, c.Use), c.Expected);
  }

  // Without a profile only the first standard door is read.
  auto sample = WithLVars({});
  sample.DoorsOpen = std::make_shared<const std::vector<double>>(std::vector{0.8});
  EXPECT_EQ(AircraftProfiles::ReadCabin(nullptr, sample),
            (CabinState{std::nullopt, std::nullopt, true, std::nullopt, std::nullopt}));
  // An unconfirmed profile's own doors are not used either.
  profile.Confidence = "likely";
  // The sample has no value for L:DOOR1 or L:DOOR2, so true can only come from the standard door
  // list, as it does without a profile.
  EXPECT_EQ(AircraftProfiles::ReadCabin(&profile, sample).MainDoorsOpen, true);
}

TEST(AircraftProfiles, DoorCountAndWatchedVariables) {
  // These names are watched whatever the aircraft is, and they come first in this order.
  const Names fixed{"L:FSDT_GSX_BOARDING_STATE",        "L:FSDT_GSX_DEBOARDING_STATE",
                    "L:FSDT_GSX_DEPARTURE_STATE",       "L:AISLEWING_PA_ACTIVE",
                    "L:CABBY_ANNOUNCEMENT_IN_PROGRESS", "L:SIAI_INTERCOM_PTT",
                    "L:SIAI_INTERCOM1_POSITION",        "L:SIAI_INTERCOM1_RECEIVING",
                    "L:SIAI_INTERCOM2_POSITION",        "L:SIAI_INTERCOM2_RECEIVING",
                    "L:SIAI_INTERCOM3_POSITION",        "L:SIAI_INTERCOM3_RECEIVING"};
  EXPECT_EQ(AircraftProfiles::WatchedLVars(nullptr), fixed);
  EXPECT_EQ(AircraftProfiles::DoorCount(nullptr), 4);

  AircraftProfile profile;  // not confirmed: its variables are still watched
  profile.MainDoors = {Rule("standard", "INTERACTIVE POINT OPEN:7"), Rule("lvar", "L:DOOR")};
  // This name is already in the fixed list, and L:DOOR appears both as a door and in the watch
  // list. Each must be listed once, so only L:DOOR and L:EXTRA are added, in the order they are
  // first met.
  profile.Seatbelt = Rule("lvar", "L:AISLEWING_PA_ACTIVE");
  profile.Watch = {{"L:EXTRA", std::nullopt}, {"L:DOOR", std::nullopt}};
  auto expected = fixed;
  expected.insert(expected.end(), {"L:DOOR", "L:EXTRA"});
  EXPECT_EQ(AircraftProfiles::WatchedLVars(&profile), expected);
  // The highest standard door index is 7, which needs 8 doors. The door read from an L: variable
  // has no index and adds nothing.
  EXPECT_EQ(AircraftProfiles::DoorCount(&profile), 8);

  // Indexes 0 and 1 would need only two doors, and "x" is no index, so the minimum of 4 applies.
  profile.MainDoors = {Rule("standard", "INTERACTIVE POINT OPEN:0"),
                       Rule("standard", "INTERACTIVE POINT OPEN:1"),
                       Rule("standard", "INTERACTIVE POINT OPEN:x")};
  EXPECT_EQ(AircraftProfiles::DoorCount(&profile), 4);
}

TEST(AircraftProfiles, SignLabelsFromVariables) {
  // The key is written "Variable" here and "variable" below: its case does not matter. The name
  // gets its "L:" prefix as in other rules.
  const auto rule = SignLabelRule::From(JsonReader::Parse(
      R"({"Variable": "A32NX_NOSMOKE", "values": {"0": "noSmoking", "2": "noMobile", "-1": "noPed"}})"));
  EXPECT_EQ(rule.Variable, "L:A32NX_NOSMOKE");
  // Readings are rounded to a whole number with halves going to the even one, so 1.5 and 2.5 both
  // become 2, and -0.6 becomes -1. This differs from VariableRule, where 2.5 can have its own key.
  // A number without a key, such as 7, and a missing variable both give "noSmoking".
  const std::vector<std::pair<std::optional<double>, std::string>> cases{
      {1.5, "noMobile"},  {2.5, "noMobile"}, {-0.6, "noPed"},
      {0.2, "noSmoking"}, {7, "noSmoking"},  {std::nullopt, "noSmoking"}};
  for (const auto& [value, label] : cases) {
    sim::LVarMap lvars;
    if (value) lvars.InsertOrAssign("L:A32NX_NOSMOKE", *value);
    EXPECT_EQ(rule.Label(lvars), label);
  }
  // A plain string is a fixed label that needs no variable, so it holds with an empty map.
  EXPECT_EQ(SignLabelRule::From(JsonReader::Parse(R"("noPed")")).Label({}), "noPed");
  // Label names are compared with their case, so "NoPed" is not accepted. Any unusable form gives
  // the whole default rule, not a half-filled one.
  for (const char* unusable : {R"("NoPed")", "3", R"({"variable": 5, "values": {"1": "noPed"}})"}) {
    EXPECT_EQ(SignLabelRule::From(JsonReader::Parse(unusable)), SignLabelRule::Default());
  }
  EXPECT_EQ(SignLabelRule::From(JsonValue()), SignLabelRule::Default());
}

TEST(AircraftProfiles, TypeFromTheAtcModelKey) {
  // The type is the text after AC_MODEL and one "_" or space, up to the next separator such as
  // ".". A longer word like AC_MODELX does not end the search, so the second key in that text is
  // still found. The key must be in upper case, and nothing after it means no type.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"ATCCOM.AC_MODEL_A20N.0.text", "A20N"},
      {"$$:AC_MODEL B738", "B738"},
      {"AC_MODELX AC_MODEL_C172", "C172"},
      {"ac_model_a20n", std::nullopt},
      {"AC_MODEL_", std::nullopt},
      {"B738", std::nullopt},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(AircraftProfiles::AtcModelType(text), type);
}

}  // namespace
}  // namespace aislewing::flight
