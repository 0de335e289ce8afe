/*
 * Runs flight requests through the resolver and checks what comes out: the chosen airline, fit,
 * system, GUI, map, portal, branding, seat map and safety videos. Most tests walk a table of
 * cases: a request built by Flight or Picked goes to Resolve, and the log steps of one topic, the
 * missing pieces and the result's fields are compared with the row. Log texts are matched word for
 * word and in order, so a change of wording or of step order in the resolver shows up here. The
 * tests at the end skip the package catalog and call the resolver's static helpers, a hand-built
 * registry or its context directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "registry/ResolverFixture.hpp"

namespace aislewing::registry::test {
namespace {

using Map = OrderedMap<std::string, std::string>;

class ResolverTest : public ResolverFixture {
 protected:
  // GoogleTest makes a new fixture object for each TEST_F and calls this before its body, so
  // packages or overrides added in one test don't reach the next.
  void SetUp() override { AddAll(); }

  // Builds on Flight and then fills in the picks made by hand; nullopt leaves a pick unset. The
  // picks come before the code and type, and all five parameters have the same type, so swapped
  // arguments still compile and only change what is tested.
  static ResolutionRequest Picked(std::optional<std::string> airline,
                                  std::optional<std::string> system, std::optional<std::string> gui,
                                  std::optional<std::string> code,
                                  std::optional<std::string> type) {
    auto request = Flight(std::move(code), std::move(type));
    request.Overrides = ResolutionOverrides{std::move(airline), std::move(system), std::move(gui)};
    return request;
  }
};

// A blank code counts as no code, an unknown one falls to the generic fit, and a code shared by
// two airlines takes a remembered choice or else a default. An airline picked by hand beats the
// plan's code: "def/cust-pack" wins over ABC. An unknown pick such as XXX doesn't fall back to ABC
// but to the generic fit.
TEST_F(ResolverTest, PicksTheAirlineByCodeAliasChoiceOrHand) {
  struct Case {
    ResolutionRequest request;
    Lines steps;
    Lines missing;
    // Unset means no airline was found, so the flight runs on the generic fit. A key with a slash,
    // such as "DEF/cust-pack", names a custom airline together with its package.
    std::optional<std::string> key;
    std::optional<std::string> choice;  // "chosen remembered options..."
  };
  // Both parts of a remembered choice match whatever their letter case: {"def", "DEF/CUST-PACK"}
  // selects DEF/cust-pack. A choice that no longer exists, "DEF/gone", is dropped, and the result
  // is the same as with no choice at all.
  auto remembered = [](Map choices) {
    auto request = Flight("def");
    request.AirlineChoices = std::move(choices);
    return request;
  };
  // Shared by two rows, the one with no remembered choice and the one whose remembered airline is
  // gone, since both must end at the same default with the same wording.
  const std::string ambiguous =
      "Code DEF fits 2 airlines; using Def (DEF) until you pick one in the bridge window (BR-43). "
      "Also: Def Custom (DEF, custom).";
  // " ab " is trimmed and reaches Abc Air through an alias, so its key is ABC and not the text
  // typed. For "zzz" the log keeps the plan's spelling while the missing piece is listed as ZZZ.
  // NON is known to the core without names or logos, so it keeps its airline key and still reports
  // a missing airline package.
  const Case cases[] = {
      {Flight("ABC"),
       {"Abc Air (ABC) from the flight plan, with data from abc-pack."},
       {},
       "ABC",
       std::nullopt},
      {Flight(" ab "),
       {"Abc Air (ABC) from the flight plan, with data from abc-pack."},
       {},
       "ABC",
       std::nullopt},
      {Flight(" "),
       {"The flight plan names no airline; using the generic fit. You can pick an airline in the "
        "bridge window (AIR-01)."},
       {},
       std::nullopt,
       std::nullopt},
      {Flight("zzz"),
       {"Airline zzz isn't in the core registry or any installed package; using the generic fit "
        "with generic branding (PKG-01)."},
       {"airline-package ZZZ: No airline package for ZZZ is installed, so the flight uses the "
        "generic IFE."},
       std::nullopt,
       std::nullopt},
      {Flight("NON"),
       {"NON from the flight plan, with data from core.",
        "No installed package names NON: the IFE has its real fits and colours from the core, "
        "without names or logos (PKG-01)."},
       {"airline-package NON: Names and logos for NON come from an airline package."},
       "NON",
       std::nullopt},
      {Flight("def"),
       {ambiguous, "Def (DEF) from the flight plan, with data from def-pack."},
       {"gui ghost: The GUI ghost isn't installed.",
        "module nomod: The NoMod map module isn't installed."},
       "DEF",
       "DEF false DEF DEF/cust-pack"},
      {remembered({{"def", "DEF/CUST-PACK"}}),
       {"Code DEF fits 2 airlines; using Def Custom (DEF, custom), as picked before (BR-43). Also: "
        "Def (DEF).",
        "Def Custom (DEF, custom) from the flight plan, defined by cust-pack."},
       {},
       "DEF/cust-pack",
       "DEF/cust-pack true DEF DEF/cust-pack"},
      {remembered({{"DEF", "DEF/gone"}}),
       {ambiguous, "Def (DEF) from the flight plan, with data from def-pack."},
       {"gui ghost: The GUI ghost isn't installed.",
        "module nomod: The NoMod map module isn't installed."},
       "DEF",
       "DEF false DEF DEF/cust-pack"},
      {Picked("def/cust-pack", std::nullopt, std::nullopt, "ABC", std::nullopt),
       {"Def Custom (DEF, custom) was picked by hand (AIR-01), from cust-pack."},
       {},
       "DEF/cust-pack",
       std::nullopt},
      {Picked("XXX", std::nullopt, std::nullopt, "ABC", std::nullopt),
       {"Airline XXX was picked by hand but isn't in the registry; using the generic fit."},
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // front() needs at least one element, so each row must expect one step or more. The trace
    // names the failing row by its first step.
    SCOPED_TRACE(c.steps.front());
    const auto resolution = Resolve(c.request);
    EXPECT_EQ(Steps(resolution, "airline"), c.steps);
    EXPECT_EQ(MissingLines(resolution), c.missing);
    // ASSERT leaves the test when the two sides disagree, which keeps the dereference below from
    // reading an empty optional. The rows after a failing one are then not run.
    ASSERT_EQ(resolution.Airline.has_value(), c.key.has_value());
    if (c.key) {
      EXPECT_EQ(resolution.Airline->Key, *c.key);
    }
    ASSERT_EQ(resolution.AirlineChoice.has_value(), c.choice.has_value());
    if (c.choice) {
      // Flattens the choice into one string so that a row can state it in a single text. Chosen
      // DEF, not remembered, with options DEF and DEF/cust-pack gives "DEF false DEF
      // DEF/cust-pack"; the chosen airline is itself among the options.
      std::string summary = resolution.AirlineChoice->Chosen + " " +
                            (resolution.AirlineChoice->Remembered ? "true" : "false");
      for (const auto& option : resolution.AirlineChoice->Options) summary += " " + option.Key;
      EXPECT_EQ(summary, *c.choice);
      // The code is reported in upper case although these rows ask for "def".
      EXPECT_EQ(resolution.AirlineChoice->Code, "DEF");
    }
  }
}

// The ladder goes from the airline's own rule for the type to a rule of the same family, one of
// the same size, its most-flown rule, its default fit and last the generic fit. Each rung is tried
// only when the ones before it give nothing, and the log tells why they were passed over.
TEST_F(ResolverTest, ClimbsTheFitLadder) {
  struct Case {
    ResolutionRequest request;
    Lines steps;
    std::string rule;
    // Set to the type whose rule was borrowed, and only then. The airline's own rule, its default
    // fit and the generic fit leave it unset.
    std::optional<std::string> borrowedFrom;
    std::optional<std::string> source;
  };
  // A21N has no rule, so the A320 rule of its family is borrowed. B738 does have a rule, but one
  // with an unknown system, so it is treated as absent and the size rung supplies A320. E175 isn't
  // in the type table, so family and size can't be judged and the most-flown rule is taken.
  // DEF/cust-pack copies Abc Air and gets a direct match there, which counts as "aircraft-type"
  // and not as borrowing.
  const Case cases[] = {
      {Flight("ABC", "a320 "),
       {"Abc Air A320: the airline's rule for the type (real system: eX2 2015)."},
       "aircraft-type",
       std::nullopt,
       "s"},
      {Flight("ABC", "A21N"),
       {"Abc Air has no rule for A21N.",
        "Abc Air A21N: borrowing its A320 rule (same family: A320)."},
       "family",
       "A320",
       "s"},
      {Flight("ABC", "B38M"),
       {"Abc Air has no rule for B38M.",
        "Abc Air B38M: borrowing its A320 rule (same size: narrowbody)."},
       "size",
       "A320",
       "s"},
      {Flight("ABC", "B738"),
       {"Abc Air B738: the airline's rule for the type has no IFE data (system unknown), so "
        "another of its rules is borrowed.",
        "Abc Air B738: borrowing its A320 rule (same size: narrowbody)."},
       "size",
       "A320",
       "s"},
      {Flight("ABC", "E175"),
       {"Abc Air has no rule for E175.",
        "E175 isn't in the aircraft-type table, so no rule of the same family or size can be "
        "borrowed (01 §2a).",
        "Abc Air E175: borrowing its most-flown rule, A320."},
       "airline-any",
       "A320",
       "s"},
      {Flight("ABC"),
       {"Abc Air (no aircraft type): borrowing its most-flown rule, A320."},
       "airline-any",
       "A320",
       "s"},
      {Flight("DEF"),
       {"No aircraft type; using Def's default fit."},
       "airline-default",
       std::nullopt,
       std::nullopt},
      {Flight("DEF", "A320"),
       {"Def has no rule for A320.",
        "Def A320: nothing of the same family or size, so the airline's default fit."},
       "airline-default",
       std::nullopt,
       std::nullopt},
      {Flight("JKL"),
       {"Jkl has no rule to borrow for this aircraft and no default fit; using the generic fit."},
       "generic",
       std::nullopt,
       "core generic"},
      {Flight(std::nullopt, "A320"),
       {"Using the generic fit: the generic system with its default layout and the generic map "
        "(01 §2)."},
       "generic",
       std::nullopt,
       "core generic"},
      {Picked("DEF/cust-pack", std::nullopt, std::nullopt, std::nullopt, "A320"),
       {"Def Custom copies the fits of Abc Air (BR-41).",
        "Abc Air A320: the airline's rule for the type (real system: eX2 2015)."},
       "aircraft-type",
       std::nullopt,
       "s"},
      {Flight("GHI"),
       {"GHI copies the fits of QQQ, which isn't installed.",
        "Using the generic fit: the generic system with its default layout and the generic map "
        "(01 §2)."},
       "generic",
       std::nullopt,
       "core generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.front());
    const auto resolution = Resolve(c.request);
    // Compares just the steps of the "fit" topic, so messages about the airline, the system or
    // other topics don't disturb a row.
    EXPECT_EQ(Steps(resolution, "fit"), c.steps);
    EXPECT_EQ(resolution.Fit.Rule, c.rule);
    EXPECT_EQ(resolution.Fit.BorrowedFrom, c.borrowedFrom);
    EXPECT_EQ(resolution.Fit.Source, c.source);
  }
  // A custom airline copying a template takes the template's airline layouts.
  const auto copied =
      Resolve(Picked("DEF/cust-pack", std::nullopt, std::nullopt, std::nullopt, "A320"));
  // Stops the test before Classes[0] is read if the list has another length.
  ASSERT_EQ(copied.Classes.size(), 3U);
  EXPECT_EQ(copied.Classes[0].Gui->Id, "abc-s3k");
}

// The plan's type is used whenever it has text; the sim's type only fills a gap. No airline code
// is given, so the type is settled without any airline data.
TEST_F(ResolverTest, TypesComeFromThePlanBeforeTheSim) {
  struct Case {
    std::optional<std::string> plan, sim;
    std::string step;
    std::optional<std::string> type, source;
  };
  // Blank texts count as absent: plan " " with sim " b738" yields B738 from the sim. "a320 " and
  // "A320" are the same type once trimmed and put in upper case, so that row logs no disagreement,
  // while A21N against A320 does.
  const Case cases[] = {
      {"a320 ", "A320", "Aircraft type A320 from the flight plan.", "A320", "plan"},
      {" ", " b738", "Aircraft type B738 from the sim aircraft.", "B738", "sim"},
      {"A21N", "A320",
       "Aircraft type A21N from the flight plan; the sim aircraft reports A320 (AIR-02: the plan "
       "wins).",
       "A21N", "plan"},
      {std::nullopt, "", "No aircraft type from the flight plan or the sim.", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto resolution = Resolve(Flight(std::nullopt, c.plan, c.sim));
    // Comparing with a one-element list also checks that exactly one step is logged on this topic.
    EXPECT_EQ(Steps(resolution, "type"), Lines{c.step});
    EXPECT_EQ(resolution.Fit.AircraftType, c.type);
    EXPECT_EQ(resolution.Fit.AircraftTypeSource, c.source);
  }
}

// A fit without seatback screens turns into a portal mode, and only a system picked by hand brings
// back the seatback mode. A GUI picked by hand isn't enough for that.
TEST_F(ResolverTest, ModesFollowTheFitUnlessASystemIsPickedByHand) {
  struct Case {
    ResolutionRequest request;
    std::string mode;
    Lines systemSteps;
    std::string system, gui;
    bool noticeSet;
    std::size_t classMembers;  // classes set beyond id, name and seat layout
  };
  // MNO has no IFE. With EX2 picked by hand it becomes "seatback" with the ex2 system and its
  // default layout. With only s3k-one picked it stays "portal-no-ife" on the generic system and
  // GUI, exactly as if nothing had been picked.
  const Case cases[] = {
      {Flight("ABC", "E190"),
       "portal",
       {"No seatback on this fit, but wireless streaming: every client shows the wireless portal "
        "(NO-SEAT)."},
       "generic",
       "generic",
       true,
       0},
      {Flight("MNO"),
       "portal-no-ife",
       {"No IFE on this fit: every client shows the generic portal with the generic map "
        "(NO-SEAT)."},
       "generic",
       "generic",
       true,
       0},
      {Picked(std::nullopt, "EX2", std::nullopt, "MNO", std::nullopt),
       "seatback",
       {"IFE system EX2 picked by hand for this flight (AIR-04).", "IFE system: eX2 (core)."},
       "ex2",
       "ex2",
       false,
       0},
      {Picked(std::nullopt, std::nullopt, "s3k-one", "MNO", std::nullopt),
       "portal-no-ife",
       {"No IFE on this fit: every client shows the generic portal with the generic map "
        "(NO-SEAT)."},
       "generic",
       "generic",
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemSteps.front());
    const auto resolution = Resolve(c.request);
    EXPECT_EQ(resolution.Mode, c.mode);
    EXPECT_EQ(Steps(resolution, "system"), c.systemSteps);
    EXPECT_EQ(resolution.System.Id, c.system);
    EXPECT_FALSE(resolution.System.Fallback);
    EXPECT_EQ(resolution.Gui.Id, c.gui);
    EXPECT_EQ(resolution.Notice.has_value(), c.noticeSet);
    // In a portal mode the GUI isn't looked up at all, so no "gui" step may be logged and the
    // generic system's default layout is used.
    if (c.mode != "seatback") {
      EXPECT_TRUE(Steps(resolution, "gui").empty());
      EXPECT_TRUE(resolution.Gui.SystemDefault);
    }
    // Differences between cabin classes must not survive in these modes; otherwise one cabin could
    // show a seatback layout while the rest of the flight shows the portal.
    for (const auto& cabinClass : resolution.Classes) {
      EXPECT_FALSE(cabinClass.System || cabinClass.Gui || cabinClass.Presentation ||
                   cabinClass.Map || cabinClass.MapProduct || cabinClass.Branding);
    }
    // The GUI pick of the last row has to be ignored without a word in the log, since no GUI is
    // being chosen there. For the other rows this holds anyway.
    for (const auto& step : resolution.Log) {
      EXPECT_EQ(step.Message.find("s3k-one"), std::string::npos);
    }
  }
}

// The order is the GUI picked by hand, the one named by the fit, the airline's layout for the
// system and then the system's default layout. A candidate counts only if it is installed and
// belongs to the resolved system, so changing the system by hand can also rule out the fit's GUI.
TEST_F(ResolverTest, GuisPickedByHandOrByTheFitFallBackInOrder) {
  struct Case {
    ResolutionRequest request;
    Lines guiSteps;
    std::string gui;
    // The id that was asked for but could not be used; unset when the wish was met. Picking "EX2",
    // the system's own id, asks for its default layout and succeeds, so nothing is recorded.
    std::optional<std::string> requested;
    Lines missing;
  };
  // With s3k picked for Abc Air, the fit's ex2-blue belongs to another system, so abc-s3k is used
  // and ex2-blue is recorded as requested. An unknown GUI picked by hand ("nope") is only logged,
  // while an unknown one named by the airline's fit ("ghost") is also listed as missing.
  const Case cases[] = {
      {Picked(std::nullopt, std::nullopt, "s3k-one", "ABC", "A320"),
       {"GUI s3k-one belongs to the s3k system, not eX2; ignored (ADR-014 §2.2).",
        "GUI: ex2-blue (core), named by the fit."},
       "ex2-blue",
       "s3k-one",
       {}},
      {Picked(std::nullopt, std::nullopt, "nope", "ABC", "A320"),
       {"GUI nope isn't in any installed package; ignored.",
        "GUI: ex2-blue (core), named by the fit."},
       "ex2-blue",
       "nope",
       {}},
      {Picked(std::nullopt, std::nullopt, "EX2", "ABC", "A320"),
       {"eX2's default layout picked by hand for this flight (AIR-04)."},
       "ex2",
       std::nullopt,
       {}},
      {Picked(std::nullopt, "s3k", std::nullopt, "ABC", "A320"),
       {"GUI ex2-blue belongs to the ex2 system, not S3K; ignored (ADR-014 §2.2).",
        "GUI: abc-s3k (abc-pack), the airline's layout for S3K."},
       "abc-s3k",
       "ex2-blue",
       {}},
      {Picked(std::nullopt, "zed", std::nullopt, "ABC", "A320"),
       {"GUI ex2-blue belongs to the ex2 system, not Generic IFE; ignored (ADR-014 §2.2).",
        "GUI: Generic IFE's default layout, with the airline's branding (SYS-04)."},
       "generic",
       "ex2-blue",
       {"system zed: No installed system pack defines the IFE system zed."}},
      {Flight("def", "A320"),
       {"GUI ghost isn't in any installed package; ignored.",
        "GUI: S3K's default layout, with the airline's branding (SYS-04)."},
       "s3k",
       "ghost",
       {"gui ghost: The GUI ghost isn't installed.",
        "module nomod: The NoMod map module isn't installed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guiSteps.front());
    const auto resolution = Resolve(c.request);
    EXPECT_EQ(Steps(resolution, "gui"), c.guiSteps);
    EXPECT_EQ(resolution.Gui.Id, c.gui);
    EXPECT_EQ(resolution.Gui.RequestedId, c.requested);
    EXPECT_EQ(MissingLines(resolution), c.missing);
  }
  // Resolves the zed row once more to look at the system itself: the unknown id is kept beside the
  // generic system that replaces it, and the fallback flag is set.
  const auto missing = Resolve(Picked(std::nullopt, "zed", std::nullopt, "ABC", "A320"));
  EXPECT_EQ(missing.System.RequestedId, "zed");
  EXPECT_TRUE(missing.System.Fallback);
}

// A class member is set only where the class departs from the flight, so an empty member means
// that the flight's value applies. Here the flight runs eX2 with ex2-blue, business has another
// system, premium just another GUI, and economy nothing of its own.
TEST_F(ResolverTest, CabinClassesCarryOnlyWhatDiffersFromTheFlight) {
  const auto resolution = Resolve(Flight("ABC", "A320"));
  Lines classSteps;
  for (const auto& step : resolution.Log) {
    // The generic map step that business causes is logged under the plain topic "map", so a filter
    // on the "class " prefix alone would lose it. Matching its message keeps it in its place among
    // the class steps.
    if (step.Topic.starts_with("class ") || step.Message == "Map: the generic map.") {
      classSteps.push_back(step.Topic + ": " + step.Message);
    }
  }
  EXPECT_EQ(classSteps,
            (Lines{"class business: IFE system: S3K (core).",
                   "class business: GUI ex2-blue belongs to the ex2 system, not S3K; ignored "
                   "(ADR-014 §2.2).",
                   "class business: GUI: abc-s3k (abc-pack), the airline's layout for S3K.",
                   "class business: The system's layout names no map product; using the generic "
                   "map.",
                   "map: Map: the generic map.",
                   "class premium: GUI: ex2-red (core), named by the fit."}));
  ASSERT_EQ(resolution.Classes.size(), 3U);
  // Another system pulls everything that depends on it along: GUI, map, presentation, map product
  // and branding are all set for this class.
  const auto& business = resolution.Classes[0];
  EXPECT_EQ(business.System->Id, "s3k");
  EXPECT_EQ(business.Gui->Id, "abc-s3k");
  EXPECT_EQ(business.Map->Id, "generic-map");
  // The s3k layout names no map product, so the generic one has been written into the class's
  // presentation. That keeps the presentation in agreement with the class's Map.
  EXPECT_EQ(ToJson(*business.Presentation),
            R"({"screens":{"map":{"product":"generic-map"}},"theme":"plain"})");
  EXPECT_TRUE(business.MapProduct && business.Branding);
  EXPECT_EQ(ToJson(*business.SeatLayout), R"({"letters":"ACDF","left":"AC","right":null})");
  const auto& premium = resolution.Classes[1];
  // The GUI changes but the system and the map don't, so those members stay empty and the flight's
  // are used.
  EXPECT_FALSE(premium.System || premium.Map || premium.MapProduct);
  EXPECT_EQ(premium.Gui->Id, "ex2-red");
  // The class branding has no GUI part for ex2-red.
  EXPECT_EQ(premium.Branding->Layers.size(), 2U);
  // Unset members are written as null and not left out, so a reader of the JSON finds the same
  // keys for each class.
  EXPECT_EQ(ToJson(resolution.Classes[2]),
            R"({"id":"economy","name":"Economy","seatLayout":null,"system":null,"gui":null,)"
            R"("presentation":null,"map":null,"mapProduct":null,"branding":null})");
  EXPECT_TRUE(resolution.Missing.empty());
}

// Three outcomes are told apart. A map with decks gives seats to choose from; an entry without
// decks has an id but takes typed seat numbers; with no entry the id and package are null. The
// last two rows still list business and economy, so a typed seat can be given a class.
TEST_F(ResolverTest, SeatMapsByType) {
  struct Case {
    std::optional<std::string> type;
    std::string step;
    std::string json;
  };
  // The second deck of a320-map was read without an id or exits, and its cabin without a class or
  // layout. In the resolved JSON they appear as "" and [], so a client doesn't have to handle
  // absent values inside a deck.
  const Case cases[] = {
      {"A320", "Seat map a320-map for A320, from core.",
       R"({"id":"a320-map","aircraftType":"A320","classes":["business","economy"],"decks":[)"
       R"({"id":"main","cabins":[{"class":"business","rows":3,"layout":"AC-DF"}],"exits":[1]},)"
       R"({"id":"","cabins":[{"class":"","rows":2,"layout":""}],"exits":[]}],"package":"core"})"},
      {"e190", "E190 takes a typed seat number, in business, economy (e190-typed, ADR-020).",
       R"({"id":"e190-typed","aircraftType":"E190","classes":["business","economy"],)"
       R"("decks":null,"package":"core"})"},
      {"B738",
       "No seat map for B738: seats type their seat number, in Business or Economy (ADR-020).",
       R"({"id":null,"aircraftType":"B738","classes":["business","economy"],"decks":null,)"
       R"("package":null})"},
      {std::nullopt, "No aircraft type, so no seat map yet.",
       R"({"id":null,"aircraftType":null,"classes":["business","economy"],"decks":null,)"
       R"("package":null})"},
  };
  for (const auto& c : cases) {
    const auto resolution = Resolve(Flight(std::nullopt, c.type));
    EXPECT_EQ(Steps(resolution, "seat map"), Lines{c.step});
    EXPECT_EQ(ToJson(resolution.SeatMap), c.json);
  }
  // The registry keeps the deck as read.
  const auto& deck = (*catalog_->Registries.SeatMaps.Find("a320-map")->Entry.Decks)[1];
  // The defaults are filled in on the resolved copy only. If the registry entry itself were
  // changed, one flight's result would alter the data that later ones read.
  EXPECT_FALSE(deck.Id || deck.Exits);
}

// The map comes from the airline's fleet rule, then from the product named in the system's layout,
// then from the generic map. The portal is the airline's own if it is installed and the generic
// one otherwise.
TEST_F(ResolverTest, MapsAndPortals) {
  struct Case {
    ResolutionRequest request;
    Lines mapSteps;
    std::string map;
    Lines portalSteps;
    std::string portal;
    std::optional<std::string> portalRequested;
  };
  // NON has no fleet rule for the map, so FlightPath comes from the layout of its system. Picking
  // s3k by hand changes the layout to one that names no product, and the same flight ends at the
  // generic map.
  const Case cases[] = {
      {Flight("ABC", "A320"),
       {"Map product fp-map, from the airline's fleet rule (ADR-018).", "Map: FlightPath (core).",
        "Abc Air changes the map's view order, units (MAP-02).",
        // The generic map of the business class, whose system names none.
        "Map: the generic map."},
       "fp-map",
       {"Wireless portal: abc-portal (abc-pack)."},
       "abc-portal",
       std::nullopt},
      {Flight("ABC", "E190"),
       {"Map: the generic map.", "Abc Air changes the map's view order, units (MAP-02)."},
       "generic-map",
       {"Wireless portal: abc-portal (abc-pack)."},
       "abc-portal",
       std::nullopt},
      {Flight("MNO"),
       {"No IFE on the real aircraft: the generic map (NO-SEAT).", "Map: the generic map."},
       "generic-map",
       {"Wireless portal: the generic portal (NO-SEAT)."},
       "generic-portal",
       std::nullopt},
      {Flight("JKL"),
       {"Map: the generic map."},
       "generic-map",
       {"Wireless portal ghost-portal isn't installed; using the generic portal (SC-53)."},
       "generic-portal",
       "ghost-portal"},
      {Flight("NON", "A320"),
       {"Map: FlightPath (core)."},
       "fp-map",
       {"Wireless portal: the generic portal (SC-53)."},
       "generic-portal",
       std::nullopt},
      {Picked(std::nullopt, "s3k", std::nullopt, "NON", "A320"),
       {"The system's layout names no map product; using the generic map.",
        "Map: the generic map."},
       "generic-map",
       {"Wireless portal: the generic portal (SC-53)."},
       "generic-portal",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapSteps.front());
    const auto resolution = Resolve(c.request);
    EXPECT_EQ(Steps(resolution, "map"), c.mapSteps);
    EXPECT_EQ(resolution.Map.Id, c.map);
    // The map id is kept both in Map and in the presentation's screens.map.product. The two must
    // agree after each fallback, or a client reading the presentation would open another map than
    // the one resolved.
    EXPECT_EQ(Resolver::PresentationMapProduct(&resolution.Presentation), c.map);
    EXPECT_EQ(Steps(resolution, "portal"), c.portalSteps);
    EXPECT_EQ(resolution.Portal.Id, c.portal);
    EXPECT_EQ(resolution.Portal.RequestedId, c.portalRequested);
    // Only a portal that was named and not found counts as a fallback. MNO and NON also end at the
    // generic portal, but they never asked for another.
    EXPECT_EQ(resolution.Portal.Fallback, c.portalRequested.has_value());
  }
  const auto def = Resolve(Flight("def", "A320"));
  EXPECT_EQ(Steps(def, "map"),
            (Lines{"Map product nomod-map, from the airline's fleet rule (ADR-018).",
                   "Map product NoMod is known (core), but its module nomod doesn't exist yet; "
                   "using the generic map (MAP-01)."}));
  // The product is known but its module isn't installed, so the whole entry is replaced by the
  // generic map. The wanted id stays in requestedId, and the package is "core" because the generic
  // map itself is installed.
  EXPECT_EQ(ToJson(def.Map), R"({"id":"generic-map","name":"Generic map","moduleId":"generic-map",)"
                             R"("requestedId":"nomod-map","package":"core","fallback":true})");

  // The airline's view order, units and Ramadan times over the map entry; "extra" is an airline
  // view nobody adds.
  const auto abc = Resolve(Flight("ABC", "A320"));
  // ramadanTimes is true here although the log step for ABC names only view order and units, since
  // the step's wording leaves that override out.
  EXPECT_EQ(ToJson(abc.MapProduct),
            R"({"views":["cockpit","overview"],"autoCycle":null,"units":"metric",)"
            R"("flightDataFields":null,"scheduleStatus":null,"poiSets":["cities"],)"
            R"("interaction":null,"nativePoi":false,"poiPopups":null,"worldClock":[1,2],)"
            R"("ramadanTimes":true,"cityWeather":true,"viewNames":null,"labels":{"A":"b"},)"
            R"("lines":null,"parts":null})");
  // Without an airline override the entry's own order holds, overview before cockpit, which shows
  // that ABC's reversed order above comes from the airline.
  EXPECT_EQ(ToJson(Resolve(Flight("NON", "A320")).MapProduct.Views), R"(["overview","cockpit"])");
  EXPECT_EQ(ToJson(abc.Sections), R"([{"id":"Shop","name":"Shop","package":"core"},)"
                                  R"({"id":"news","name":"News","package":"core"}])");
}

// Later layers overwrite earlier ones value by value, and sources records which layer supplied
// each surviving value. The primary colour goes through "#loc" and then "#locgui", because the GUI
// part of a local entry is applied after its general part.
TEST_F(ResolverTest, BrandingStacksGenericAirlineGuiAndLocalLayers) {
  // The override file has to exist before Load reads the folder. Its one entry yields two local
  // layers, the second only because this flight's GUI is ex2-blue. That GUI part has a colour and
  // a top-level "notes", yet it counts as one value: "notes" isn't part of the theme, unlike the
  // airline's colors.notes, which is kept.
  temp_.Write("overrides/b.json",
              PackageWriter::RegistryFile("branding", R"([{"id":"ABC","colors":{"primary":"#loc"},
                  "guiOverrides":{"ex2-blue":{"colors":{"primary":"#locgui"},"notes":"x"}}}])"));
  catalog_ = Load({}, Dir("overrides"));
  const auto resolution = Resolve(Flight("ABC", "A320"));
  EXPECT_EQ(Steps(resolution, "branding"),
            Lines{"Branding abc: generic (core) → airline (abc-pack) → airline-gui (abc-pack) → "
                  "local (local-overrides) → local (local-overrides) (BR-02)."});
  // The delimiter j is needed because texts such as "airline-gui (abc-pack)" contain a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(ToJson(resolution.Branding),
            R"j({"id":"abc","values":{"colors":{"primary":"#locgui","accent":"#00a",)j"
            R"j("notes":"kept"}},"sources":{"colors.primary":"local (local-overrides)",)j"
            R"j("colors.accent":"airline-gui (abc-pack)","colors.notes":"airline (abc-pack)"},)j"
            R"j("layers":[{"layer":"generic","id":"generic","package":"core","values":2},)j"
            R"j({"layer":"airline","id":"abc","package":"abc-pack","values":2},)j"
            R"j({"layer":"airline-gui","id":"abc","package":"abc-pack","values":1},)j"
            R"j({"layer":"local","id":"abc","package":"local-overrides","values":1},)j"
            R"j({"layer":"local","id":"abc","package":"local-overrides","values":1}]})j");

  struct Case {
    const char* code;
    Lines steps;
    // Lines that must be among the missing ones, not the full list. An empty list here therefore
    // checks nothing: def also lacks a GUI and a map module.
    Lines missing;
  };
  const Case cases[] = {
      {"JKL",
       {"Branding ghost isn't installed; the generic theme is used (BR-02)."},
       {"branding ghost: The branding ghost isn't installed."}},
      {"def", {"Branding: the generic theme."}, {}},
      {"NON", {"No airline branding: the generic theme (BRD-01)."}, {}},
  };
  for (const auto& c : cases) {
    const auto other = Resolve(Flight(c.code));
    EXPECT_EQ(Steps(other, "branding"), c.steps);
    // Whether the branding isn't installed, is the generic one or isn't named at all, the same
    // single generic layer must remain.
    EXPECT_EQ(ToJson(other.Branding.Layers),
              R"([{"layer":"generic","id":"generic","package":"core","values":2}])");
    for (const auto& line : c.missing) {
      const auto lines = MissingLines(other);
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
    }
  }
}

// A match on type ranks above one on language, then come captions in that language, then a plain
// airline match. Videos made for a type or class are offered only when that type or class is asked
// for, and the class decides the order between videos of equal rule without being named in it.
TEST_F(ResolverTest, SafetyVideosRankedForAirlineTypeClassAndLanguage) {
  struct Case {
    std::optional<std::string> airline, type, cabinClass, language;
    std::string languageOut;
    Lines candidates;
  };
  // For A320, business and EN, v-a320 comes first by type and v-en second by language; v-class
  // leads the plain matches because of its class. Asked for in de, the same v-class matches the
  // language as well and moves up to second place. Without a requested language ABC uses de.
  const Case cases[] = {
      {"ABC",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "de",
       {"v-de airline+language", "v-fr-capde airline+captions", "v-en airline"}},
      {"abc",
       "a320",
       "BUSINESS",
       "EN",
       "EN",
       {"v-a320 airline+type", "v-en airline+language", "v-class airline", "v-de airline",
        "v-fr-capde airline"}},
      {"ABC",
       "A320",
       "business",
       "de",
       "de",
       {"v-a320 airline+type", "v-class airline+language", "v-de airline+language",
        "v-fr-capde airline+captions", "v-en airline"}},
      {"DEF", std::nullopt, std::nullopt, std::nullopt, "en", {"v-def airline+language"}},
      {"DEF/cust-pack",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "en",
       {"v-cust airline+language"}},
      {"zzz", std::nullopt, std::nullopt, std::nullopt, "en", {}},
  };
  // This test reads catalog_ itself instead of going through Resolve, so the catalog has to be
  // loaded first.
  LoadCatalog();
  const Resolver resolver(catalog_->Registries, std::nullopt);
  for (const auto& c : cases) {
    const auto videos = resolver.SafetyVideos(c.airline, c.type, c.cabinClass, c.language);
    Lines candidates;
    for (const auto& candidate : videos.Candidates) {
      candidates.push_back(candidate.Id + " " + candidate.Rule);
    }
    EXPECT_EQ(candidates, c.candidates) << c.airline.value_or("");
    // A requested language or cabin class is handed back as it was typed, "EN" and "BUSINESS"
    // included, although matching ignores case.
    EXPECT_EQ(videos.Language, c.languageOut);
    EXPECT_EQ(videos.CabinClass, c.cabinClass);
    // Set even when candidates were found, so a player has something to show after the last video
    // fails. For zzz, which has no candidates, it is all there is.
    EXPECT_EQ(videos.Fallback, "crew-demo");
  }
  const auto resolution = Resolve(Flight("ABC"));
  // "2 more" is the three candidates of ABC without the first. v-off is dropped before ranking and
  // so isn't counted.
  EXPECT_EQ(Steps(resolution, "safety-video"),
            (Lines{"Video v-off skipped: embedding was not allowed when it was last checked.",
                   "Safety video for de: v-de (airline+language), then 2 more before the "
                   "crew-demo screen."}));
}

/// A core package of its own: a system whose presentation spells the map path in other letter
/// cases, and module ids given as empty texts.
class ResolverModuleNamesTest : public ResolverFixture {
 protected:
  // Adds one package only, so no other can supply a map. The "*" row gives airlines without a fit
  // of their own the "cased" system. Map B and its module are both installed, so only the spelling
  // of the path keeps it from being used. The core's generic map has an empty module id too, which
  // makes it unusable and forces the built-in one.
  void SetUp() override {
    Add(PackageWriter("core", "core")
            .Member("modules", R"([{"id":"generic-map","kind":"map"},{"id":"mb","kind":"map"},
                                   {"id":"blank","kind":"map"}])")
            .Registry("systems.json", "systems", R"([
                {"id":"generic","name":"Generic IFE"},
                {"id":"cased","name":"Cased","presentation":{"Screens":{"Map":{"Product":"map-b"}}}}])")
            .Registry("maps.json", "maps", R"([
                {"id":"generic-map","name":"Generic map","moduleId":""},
                {"id":"map-b","name":"Map B","moduleId":"mb"},
                {"id":"blank","name":"Blank","moduleId":""}])")
            .Registry("airlines.json", "airlines", R"([
                {"icao":"*","defaultFit":{"ifeSystemId":"cased"}},
                {"icao":"BLK","defaultFit":{"ifeSystemId":"generic","mapProductId":"blank"}}])"),
        "core");
  }
};

TEST_F(ResolverModuleNamesTest, OwnPathUsesExactNamesAndAnEmptyModuleIdIsAValue) {
  const std::string builtIn =
      "The core package's generic map is missing; using the built-in fallback.";
  // "Screens"/"Map"/"Product" are not the resolver's path: the layout names no map product.
  const auto cased = Resolve(Flight("XYZ"));
  // Two fallbacks in a row: no product is found at the exact path, and then the generic map's
  // module "" doesn't exist either.
  EXPECT_EQ(Steps(cased, "map"),
            (Lines{"The system's layout names no map product; using the generic map.", builtIn}));
  EXPECT_EQ(MissingLines(cased),
            Lines{"airline-package XYZ: No airline package for XYZ is installed, so the flight "
                  "uses the generic IFE."});
  // A null package marks the built-in map, which no package supplies. requestedId is null as well,
  // because no product was recognised that could have been refused.
  EXPECT_EQ(ToJson(cased.Map), R"({"id":"generic-map","name":"Generic map",)"
                               R"("moduleId":"generic-map","requestedId":null,"package":null,)"
                               R"("fallback":true})");
  EXPECT_EQ(Resolver::PresentationMapProduct(&cased.Presentation), "generic-map");

  // An empty module id names the module "", which no package provides, not the entry's id.
  const auto blank = Resolve(Flight("BLK"));
  // The double space after "module" is the empty id printed as it stands. A module called "blank"
  // is installed, so a resolver that replaced an empty module id by the entry's id would find it,
  // and this test would fail.
  EXPECT_EQ(Steps(blank, "map"),
            (Lines{"Map product blank, from the airline's fleet rule (ADR-018).",
                   "Map product Blank is known (core), but its module  doesn't exist yet; using "
                   "the generic map (MAP-01).",
                   builtIn}));
  EXPECT_EQ(MissingLines(blank),
            (Lines{"airline-package BLK: Names and logos for BLK come from an airline package.",
                   "module : The Blank map module isn't installed."}));
  // The id first asked for survives both replacements, the one by the generic map and the one by
  // the built-in map.
  EXPECT_EQ(blank.Map.RequestedId, "blank");
  EXPECT_EQ(blank.Map.Package, std::nullopt);
}

// Two airline packages offer videos for ABC. Only the one with the higher number, 300002, counts,
// so "low" is dropped even though the airline entry comes from the same package as it does. Local
// overrides come on top of that and don't push the package's own videos out.
TEST(ResolverVideos, OnlyTheTopAirlinePackageCountsBesideLocalOverrides) {
  Registries registries;
  registries.Airlines.InsertOrAssign(
      "ABC", Sourced<AirlineEntry>{FromJson<AirlineEntry>(R"({"icao":"ABC","name":"A"})"), "a",
                                   "airline", 300001, "f"});
  // The type argument is pasted in as JSON, so it must be null or a complete array. The airline is
  // in lower case on purpose, to match the key ABC regardless of case, and embeddable is true so
  // that the videos aren't skipped for that reason.
  const auto video = [](const char* id, const char* type) {
    return FromJson<SafetyVideoEntry>(std::string(R"({"id":")") + id +
                                      R"(","airline":"abc","language":"en","embeddable":true,)"
                                      R"("aircraftTypes":)" +
                                      type + "}");
  };
  registries.SafetyVideos.InsertOrAssign(
      "low", Sourced<SafetyVideoEntry>{video("low", "null"), "a", "airline", 300001, "f"});
  registries.SafetyVideos.InsertOrAssign(
      "high", Sourced<SafetyVideoEntry>{video("high", "null"), "b", "airline", 300002, "f"});
  registries.SafetyVideos.InsertOrAssign(
      "local",
      Sourced<SafetyVideoEntry>{video("local", "null"), "local-overrides", "local", 400000, "f"});
  // Belongs to the winning package but is made for B738 only. The query names no type, so it must
  // not appear.
  registries.SafetyVideos.InsertOrAssign(
      "typed",
      Sourced<SafetyVideoEntry>{video("typed", R"(["B738"])"), "b", "airline", 300002, "f"});
  const auto videos = Resolver(registries, std::nullopt)
                          .SafetyVideos("ABC", std::nullopt, std::nullopt, std::nullopt);
  Lines ids;
  for (const auto& candidate : videos.Candidates) ids.push_back(candidate.Id);
  EXPECT_EQ(ids, (Lines{"high", "local"}));
}

// These helpers need neither a catalog nor a resolver object, so edge cases of their input can be
// tried directly.
TEST(ResolverStatics, NormalizeDescribeAndPresentationPaths) {
  EXPECT_EQ(Resolver::NormalizeType(" a20n\t"), "A20N");
  EXPECT_EQ(Resolver::NormalizeType("  "), std::nullopt);
  EXPECT_EQ(Resolver::NormalizeType(std::nullopt), std::nullopt);
  // The parts come in a fixed order, not in that of the JSON: poiSets is written first and named
  // last. An empty list still counts as a change, since it replaces the entry's sets.
  EXPECT_EQ(
      Resolver::DescribeMapOverrides(FromJson<MapOverrides>(
          R"({"poiSets":[],"units":"x","addViews":["a"],"views":["b"],"ramadanTimes":true})")),
      "view order, optional views, units, POI sets");
  // An override that has no wording of its own gives an empty text, so a caller must be ready for
  // one.
  EXPECT_EQ(Resolver::DescribeMapOverrides(FromJson<MapOverrides>(R"({"ramadanTimes":true})")), "");

  // product is what is read before the write, and written is the whole object after "m" has been
  // set.
  struct Case {
    const char* presentation;
    std::optional<std::string> product;
    const char* written;
  };
  // A product with text is returned untrimmed, " x " included, while a blank or a number counts as
  // none. Writing replaces whatever stands in the way, an array at "map" or a string at "screens",
  // by an object. Neighbours such as "a" and "b" stay, as does their place in the order.
  const Case cases[] = {
      {R"({"screens":{"map":{"product":" x "}}})", " x ", R"({"screens":{"map":{"product":"m"}}})"},
      {R"({"screens":{"map":{"product":" "}}})", std::nullopt,
       R"({"screens":{"map":{"product":"m"}}})"},
      {R"({"screens":{"map":{"product":5}},"a":1})", std::nullopt,
       R"({"screens":{"map":{"product":"m"}},"a":1})"},
      {R"({"screens":{"map":[],"b":2}})", std::nullopt,
       R"({"screens":{"map":{"product":"m"},"b":2}})"},
      {R"({"screens":"flat"})", std::nullopt, R"({"screens":{"map":{"product":"m"}}})"},
      {"{}", std::nullopt, R"({"screens":{"map":{"product":"m"}}})"},
  };
  for (const auto& c : cases) {
    JsonObject presentation = JsonReader::Parse(c.presentation).AsObject();
    // Has to come before the write, which changes the same object; afterwards each row would read
    // "m".
    EXPECT_EQ(Resolver::PresentationMapProduct(&presentation), c.product) << c.presentation;
    Resolver::SetPresentationMapProduct(presentation, "m");
    EXPECT_EQ(ToJson(presentation), c.written);
  }
  // A null pointer means that there is no presentation, and it reads like one that names no
  // product.
  EXPECT_EQ(Resolver::PresentationMapProduct(nullptr), std::nullopt);
}

// Two entries are the same piece if their kinds are equal, case included, and their ids are equal
// apart from case. Of four added pieces three remain: "aBC" repeats "Abc", while "Map" and
// "module" are other kinds.
TEST(ResolverContext, ListsEachMissingPieceOnceByKindAndIdIgnoringCase) {
  Resolver::Context context;
  context.AddMissing({"map", "Abc", "first", std::nullopt});
  context.AddMissing({"map", "aBC", "second", std::nullopt});
  context.AddMissing({"Map", "abc", "other kind", std::nullopt});
  context.AddMissing({"module", "abc", "module", "home"});
  ASSERT_EQ(context.Missing.size(), 3U);
  // The first entry wins and a later duplicate doesn't update its message, so the step that first
  // notices a gap decides what the user reads.
  EXPECT_EQ(context.Missing[0].Message, "first");
  EXPECT_EQ(context.Missing[1].Kind, "Map");
}

}  // namespace
}  // namespace aislewing::registry::test
