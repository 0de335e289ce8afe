/*
 * Checks how SimBriefParser::Parse turns an answer into a sim::FlightPlan: what it accepts, what
 * it leaves empty and when it throws. One test compares a whole answer with a plan built by hand.
 * The others mostly use Ofp, which puts the members under test next to two fixed airports, so a
 * case shows only what it is about. Optional values that can't be used end up empty, while an
 * unusable origin or destination throws SimBriefException and text that isn't JSON throws
 * JsonError.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Json.hpp"
#include "flight/SimBriefException.hpp"
#include "flight/SimBriefParser.hpp"
#include "flight/SimBriefTestPlans.hpp"

namespace aislewing::flight {
namespace {

// Positions are strings here and numbers in kDestination, so every test that uses Ofp reads both
// forms.
constexpr const char* kOrigin =
    R"("origin": {"icao_code": "EPGD", "pos_lat": "54.4", "pos_long": "18.5", "elevation": 489})";
constexpr const char* kDestination =
    R"("destination": {"icao_code": "EHAM", "pos_lat": 52.3, "pos_long": 4.8, "elevation": -11})";

/// An answer with the usual origin and destination and `rest` as further members.
std::string Ofp(const std::string& rest = "") {
  // The comma comes only with further members; a trailing one would make the JSON invalid.
  return std::string("{") + kOrigin + ", " + kDestination + (rest.empty() ? "" : ", " + rest) + "}";
}

// Returns a copy, so it can be called on a temporary plan. The plan must have a route.
std::vector<sim::PlanWaypoint> RouteOf(const sim::FlightPlan& plan) {
  return *plan.Route;
}

TEST(SimBriefParser, ReadsAWholeOfp) {
  const sim::FlightPlan plan = SimBriefParser::Parse(test::GoodOfpJson());

  sim::FlightPlan expected;
  expected.Source = "simbrief";
  expected.OfpId = "178245361";
  expected.AirlineIcao = "KLM";
  expected.AirlineIata = "KL";
  expected.FlightNumber = "1362";
  // The last value is the offset from UTC in minutes: orig_timezone "1" is one hour, so 60. The
  // alternate has no time zone in the answer and gets none.
  expected.Origin = {"EPGD", "GDN", "Gdansk Lech Walesa", 54.377569, 18.466222, 489, 60};
  expected.Destination = {"EHAM", "AMS", "Amsterdam Schiphol", 52.308056, 4.764167, -11, 60};
  expected.Alternate =
      sim::PlanAirport{"EHRD", "RTM", "Rotterdam The Hague", 51.956944, 4.437222, -15, {}};
  // The answer holds both icaocode (B738) and icao_code (B737); the first one wins.
  expected.AircraftIcao = "B738";
  expected.Registration = "PH-BXA";
  expected.Passengers = 162;
  expected.CruiseAltFt = 36000;
  // 1767251400 is 25,800 s after midnight UTC on 1 January 2026, which is 07:10.
  expected.ScheduledOut = DateTimeOffset::FromParts(2026, 1, 1, 7, 10, 0);
  expected.ScheduledOff = DateTimeOffset::FromParts(2026, 1, 1, 7, 20, 0);
  expected.ScheduledOn = DateTimeOffset::FromParts(2026, 1, 1, 9, 0, 0);
  expected.ScheduledIn = DateTimeOffset::FromParts(2026, 1, 1, 9, 10, 0);
  // The estimated time of 6000 s is preferred to the scheduled 6300 s.
  expected.PlannedAirSeconds = 6000;
  expected.Route = plan.Route;  // compared by value below
  EXPECT_EQ(plan, expected);

  // The navlog's copy of the origin is skipped; its last fix is the destination and stays, with
  // its own time, so no destination point is added. JSON numbers and strings read alike.
  EXPECT_THAT(RouteOf(plan),
              testing::ElementsAre(sim::PlanWaypoint{"EPGD", 54.377569, 18.466222, 0, 489},
                                   sim::PlanWaypoint{"GOMAP", 54.5, 16.0, 900, 24000},
                                   sim::PlanWaypoint{"TOC", 54.1, 13.2, 1500, 36000},
                                   sim::PlanWaypoint{"EHAM", 52.308056, 4.764167, 5950, -11}));
}

TEST(SimBriefParser, BuildsTheRouteFromWhateverNavlogThereIs) {
  // The origin point has time 0 and the airport's elevation as its altitude.
  const sim::PlanWaypoint origin{"EPGD", 54.4, 18.5, 0, 489};
  struct Case {
    const char* Name;
    std::string Json;
    std::vector<sim::PlanWaypoint> Route;
  };
  // The destination's time is the estimated air time, else the scheduled one, else the time of the
  // last point. In the fourth case that point has no time, so the destination gets 0. A single fix
  // may come as a plain object instead of an array. "3,5" is no number, so that fix has no
  // position and is dropped, while " 4 " and "+4.5e0" are read as 4 and 4.5.
  const std::vector<Case> cases = {
      {"no navlog: origin and destination, the destination at the planned air time",
       Ofp(R"("times": {"est_time_enroute": "5400"})"),
       {origin, {"EHAM", 52.3, 4.8, 5400, -11}}},
      {"no air time: the destination takes the last point's time",
       Ofp(R"("navlog": {"fix": {"ident": "GOMAP", "pos_lat": 54, "pos_long": 16,
                                  "time_total": 900, "altitude_feet": 24000}})"),
       {origin, {"GOMAP", 54, 16, 900, 24000}, {"EHAM", 52.3, 4.8, 900, -11}}},
      {"the scheduled air time when there is no estimate",
       Ofp(R"("times": {"sched_time_enroute": 6300})"),
       {origin, {"EHAM", 52.3, 4.8, 6300, -11}}},
      {"fixes without a position, not objects, or named like the origin are skipped; a fix "
       "without ident, time or altitude gets empty and zero values",
       Ofp(R"("navlog": {"fix": [{"ident": "NOLON", "pos_lat": 1}, 7, "text",
                                 {"ident": "EPGD", "pos_lat": 2, "pos_long": 2},
                                 {"pos_lat": "3", "pos_long": "3,5"},
                                 {"pos_lat": " 4 ", "pos_long": "+4.5e0"}]})"),
       {origin, {"", 4, 4.5, 0, 0}, {"EHAM", 52.3, 4.8, 0, -11}}},
      {"a fix list that is neither array nor object gives no fixes",
       Ofp(R"("navlog": {"fix": "GOMAP"})"),
       {origin, {"EHAM", 52.3, 4.8, 0, -11}}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(RouteOf(SimBriefParser::Parse(c.Json)), testing::ElementsAreArray(c.Route))
        << c.Name;
  }

  // A round trip without usable fixes: the origin point already bears the destination's code.
  const sim::FlightPlan roundTrip = SimBriefParser::Parse(
      std::string("{") + kOrigin + R"(, "destination": {"icao_code": "EPGD", "pos_lat": 54.4,
      "pos_long": 18.5}})");
  EXPECT_THAT(RouteOf(roundTrip), testing::ElementsAre(origin));
}

TEST(SimBriefParser, ReadsNumbersTextsAndTimesByTheServiceRules) {
  const sim::FlightPlan plan = SimBriefParser::Parse(Ofp(R"(
      "times": {"orig_timezone": "5.5", "dest_timezone": -3.75, "sched_out": "0",
                "sched_off": -60, "sched_on": "1767258000.9", "sched_in": "99999999999999"},
      "general": {"icao_airline": "  KLM ", "iata_airline": "   ", "flight_number": 1362,
                  "initial_altitude": "36,000"},
      "aircraft": {"icaocode": "", "icao_code": "A20N", "reg": null},
      "weights": {"pax_count": "1e12"},
      "params": {"request_id": true})"));
  // Zones are hours with fractions: 5.5 × 60 = 330 and -3.75 × 60 = -225.
  EXPECT_EQ(plan.Origin.UtcOffsetMinutes, 330);
  EXPECT_EQ(plan.Destination.UtcOffsetMinutes, -225);
  EXPECT_EQ(plan.Origin.Name, "EPGD");  // no name: the ICAO code
  // Zero and negative timestamps mean no time, not a moment in or before 1970.
  EXPECT_EQ(plan.ScheduledOut, std::nullopt);
  EXPECT_EQ(plan.ScheduledOff, std::nullopt);
  EXPECT_EQ(plan.ScheduledOn, DateTimeOffset::FromParts(2026, 1, 1, 9, 0, 0));  // truncated
  EXPECT_EQ(plan.ScheduledIn, std::nullopt);  // beyond the calendar
  // Texts are trimmed, and one that is blank after that counts as absent, as the airline's IATA
  // code shows.
  EXPECT_EQ(plan.AirlineIcao, "KLM");
  EXPECT_EQ(plan.AirlineIata, std::nullopt);
  EXPECT_EQ(plan.FlightNumber, "1362");       // a JSON number read as written
  EXPECT_EQ(plan.CruiseAltFt, std::nullopt);  // no group separators
  // An empty icaocode does not block the fallback to icao_code.
  EXPECT_EQ(plan.AircraftIcao, "A20N");
  EXPECT_EQ(plan.Registration, std::nullopt);
  // 1e12 is a valid number but too large for the field, so it is capped at the highest 32-bit
  // value instead of wrapping around.
  EXPECT_EQ(plan.Passengers, 2147483647);
  // A JSON true is neither text nor number and is treated as absent.
  EXPECT_EQ(plan.OfpId, std::nullopt);
  EXPECT_EQ(plan.Identity(), "simbrief:EPGD-EHAM-1362");
  EXPECT_EQ(plan.Alternate, std::nullopt);

  // Each must be refused as a whole: reading just the valid start of "1.5.2" or "0x10" would give
  // a wrong altitude. "1e999" is well formed but overflows a double.
  for (const char* number : {"NaN", "Infinity", "1e999", "0x10", "1.5.2", "- 1", "", "e5"}) {
    const sim::FlightPlan odd = SimBriefParser::Parse(
        Ofp(std::string(R"("general": {"initial_altitude": ")") + number + "\"}"));
    EXPECT_EQ(odd.CruiseAltFt, std::nullopt) << number;
  }
  // The fraction is cut off towards zero; rounding down would give -8.
  EXPECT_EQ(SimBriefParser::Parse(Ofp(R"("weights": {"pax_count": "-7.9"})")).Passengers, -7);
}

TEST(SimBriefParser, AnOfpWithoutUsableAirportsIsRefused) {
  struct Case {
    std::string Json;
    const char* Message;
  };
  // The origin is checked first, so {} with both airports missing names the origin. An airport
  // that is no object, has a blank code or lacks a coordinate counts as missing.
  const std::vector<Case> cases = {
      {"{}", "The OFP has no origin"},
      {std::string("{") + kDestination + "}", "The OFP has no origin"},
      {std::string(R"({"origin": "EPGD", )") + kDestination + "}", "The OFP has no origin"},
      {std::string(R"({"origin": {"icao_code": " ", "pos_lat": 1, "pos_long": 1}, )") +
           kDestination + "}",
       "The OFP has no origin"},
      {std::string(R"({"origin": {"icao_code": "EPGD", "pos_lat": 1}, )") + kDestination + "}",
       "The OFP has no origin"},
      {std::string("{") + kOrigin + "}", "The OFP has no destination"},
      {std::string("{") + kOrigin + R"(, "destination": {"icao_code": "EHAM", "pos_long": 4})" +
           "}",
       "The OFP has no destination"},
  };
  for (const Case& c : cases) {
    // Caught by hand because the message is compared as well as the type. Reaching the line after
    // Parse means that nothing was thrown.
    try {
      SimBriefParser::Parse(c.Json);
      ADD_FAILURE() << "parsed: " << c.Json;
    } catch (const SimBriefException& e) {
      EXPECT_STREQ(e.what(), c.Message) << c.Json;
    }
  }
  // JsonError must come before any look at the airports: the third text has an empty origin, but
  // its trailing comma already makes it invalid.
  for (const char* notJson : {"", "<html>Oops</html>", R"({"origin": {},})", "[1, 2] 3"}) {
    EXPECT_THROW(SimBriefParser::Parse(notJson), JsonError) << notJson;
  }
}

}  // namespace
}  // namespace aislewing::flight
