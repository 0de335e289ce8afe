/*
 * Pins down the exact JSON text of the messages the hub sends, along with the equality and printed
 * form of the body records. Whole messages go through ClientHub::Encode, which wraps a body with
 * version, type, sequence number and send time, while ToJson is used where the body alone matters.
 * Expected texts are compared character by character, so member order, number format, escaping and
 * the choice between null and an absent member are all part of what is checked. A change to a body
 * record usually needs its expected text changed in the same place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "flight/FlightEvent.hpp"
#include "hub/BootStatusBody.hpp"
#include "hub/ClientHub.hpp"
#include "hub/CommandBody.hpp"
#include "hub/Envelope.hpp"
#include "hub/PongBody.hpp"
#include "hub/PositionBody.hpp"
#include "hub/SeatsBody.hpp"
#include "hub/StateBody.hpp"
#include "hub/WelcomeBody.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::hub {
namespace {

// The fraction counts units of 100 nanoseconds: 5'000'000 of them make half a second, written as
// ".5".
DateTimeOffset At(int hour, int minute, int second, std::int64_t fraction = 0) {
  return DateTimeOffset::FromParts(2024, 6, 1, hour, minute, second, fraction);
}

// Each test gets its own clock and hub, so sequence numbers start at 1 and the send time at
// 12:00:00.
class WireJsonTest : public ::testing::Test {
 protected:
  // Copies the text out of the pointer the hub returns. Each successful call uses up a sequence
  // number, so the order of calls shows in the result.
  std::string Encode(std::string_view type, const auto& body) { return *hub->Encode(type, body); }

  // Declared before the hub, which is created from it and must not outlive it.
  aislewing::test::ManualClock clock;
  std::shared_ptr<ClientHub> hub = ClientHub::Create(clock);
};

TEST_F(WireJsonTest, EnvelopeCarriesVersionSequenceTimeAndBody) {
  // The last number is the same noon as the send time, in milliseconds since 1970, with a fraction
  // that has to survive.
  EXPECT_EQ(Encode("pong", PongBody{7, 123.5, 1717243200000.125}),
            R"({"v":1,"type":"pong","seq":1,"sent":"2024-06-01T12:00:00+00:00",)"
            R"("body":{"id":7,"t0":123.5,"at":1717243200000.125}})");
  clock.Advance(std::chrono::milliseconds(250));
  // Covers the corners of number and time format: negative zero keeps its sign, 1E15 switches to
  // exponent form though the 1.7E12 above stays plain, and 250 ms is written as ".25" without
  // trailing zeros.
  EXPECT_EQ(Encode("pong", PongBody{8, -0.0, 1E15}),
            R"({"v":1,"type":"pong","seq":2,"sent":"2024-06-01T12:00:00.25+00:00",)"
            R"("body":{"id":8,"t0":-0,"at":1E+15}})");
}

TEST_F(WireJsonTest, HandshakeAndCommandBodies) {
  const SeatInfo seat{
      "\xC3\x9C"
      "1",
      std::nullopt, "seatback", "en"};
  // The texts are encoded while the table is filled, and a braced list is evaluated in order, so
  // row n carries sequence number n. Keep that in mind when adding a row or another Encode call
  // before it. The rows also show that a missing optional is written as null, an empty list as [],
  // and angle brackets as escapes.
  const struct {
    std::string Type;
    std::string Text;
    std::string Expected;
  } cases[] = {
      {"welcome", Encode("welcome", WelcomeBody{"0f8fad5b-d9cb-469f-a165-70867728950e", seat, {}}),
       R"({"clientId":"0f8fad5b-d9cb-469f-a165-70867728950e","seat":{"seat":"\u00DC1",)"
       R"("cabinClass":null,"clientType":"seatback","language":"en"},"takenSeat":null})"},
      {"seats",
       Encode("seats", SeatsBody{{TakenSeat{"1A", "portal"}, TakenSeat{"<2B>", "seatback"}}}),
       R"({"taken":[{"seat":"1A","clientType":"portal"},)"
       R"({"seat":"\u003C2B\u003E","clientType":"seatback"}]})"},
      {"seats", Encode("seats", SeatsBody{}), R"({"taken":[]})"},
      {"command", Encode("command", CommandBody{"reload", {}}),
       R"({"action":"reload","seat":null})"},
      {"command", Encode("command", CommandBody{"assign", seat}),
       R"({"action":"assign","seat":{"seat":"\u00DC1","cabinClass":null,"clientType":"seatback",)"
       R"("language":"en"}})"},
  };
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    // Rebuilds the envelope around the expected body, so the rows need to spell out only what
    // differs.
    const std::string head = R"({"v":1,"type":")" + c.Type + R"(","seq":)" + std::to_string(++seq) +
                             R"(,"sent":"2024-06-01T12:00:00+00:00","body":)";
    EXPECT_EQ(c.Text, head + c.Expected + "}");
  }
}

TEST_F(WireJsonTest, PositionAndEventBodies) {
  // The values differ from each other where the types allow it, so two swapped numbers would show.
  // Whole numbers such as 35000 appear without a decimal point.
  const PositionBody pos{At(10, 15, 30, 5'000'000),
                         52.308056,
                         4.764167,
                         35000,
                         271.5,
                         270.25,
                         460.1,
                         -0.5,
                         false,
                         false,
                         1};
  EXPECT_EQ(ToJson(pos),
            R"({"t":"2024-06-01T10:15:30.5+00:00","lat":52.308056,"lon":4.764167,"altFt":35000,)"
            R"("headingTrue":271.5,"trackTrue":270.25,"groundSpeedKt":460.1,)"
            R"("verticalSpeedFpm":-0.5,"onGround":false,"paused":false,"simRate":1})");
  // Empty optionals stay in the text as null, so a reader finds the same five members in both
  // events.
  EXPECT_EQ(ToJson(flight::FlightEvent{"power-up", At(9, 0, 0), {}, {}, {}}),
            R"({"kind":"power-up","simTime":"2024-06-01T09:00:00+00:00","from":null,"to":null,)"
            R"("source":null})");
  EXPECT_EQ(ToJson(flight::FlightEvent{"phase", At(9, 0, 0), "PowerOff", "AtGate", "power on"}),
            R"({"kind":"phase","simTime":"2024-06-01T09:00:00+00:00","from":"PowerOff",)"
            R"("to":"AtGate","source":"power on"})");
}

TEST_F(WireJsonTest, BodyWithANonFiniteNumberProducesNoMessage) {
  // JSON can't express NaN or infinity. Encoding throws instead of writing null or a broken
  // number, which is the failure the publisher tests provoke through a NaN width.
  EXPECT_THROW(hub->Encode("pong", PongBody{1, std::nan(""), 0}), JsonWriteError);
  // The other members keep their defaults, so the infinite latitude alone causes the exception.
  PositionBody pos;
  pos.Lat = std::numeric_limits<double>::infinity();
  EXPECT_THROW(hub->Encode("pos", pos), JsonWriteError);
}

// Fills nearly all parts of a state body, for comparison with one long expected text. The flag
// goes into the telemetry sample and is the sole difference between the two bodies the test
// builds. Values left unset here, such as the alternate airport or the door states, are expected
// as null, and unset plain numbers as 0.
StateBody FullSnapshot(bool newFlight) {
  sim::SimTelemetry sample;
  sample.SimTimeUtc = At(10, 0, 0);
  sample.Lat = 52.3;
  sample.Lon = 4.76;
  sample.AltFt = 12;
  sample.OnGround = true;
  sample.SimRate = 1;
  // The element type is deduced from the two values, giving a vector of bool; it is written as a
  // list of true and false.
  sample.EngineCombustion = std::make_shared<const std::vector<bool>>(std::vector{true, false});
  sample.GearHandleDown = true;
  sample.NewFlight = newFlight;
  sample.LVars =
      std::make_shared<const sim::LVarMap>(sim::LVarMap{{"L:FSDT_GSX_BOARDING_STATE", 5}});

  sim::PlanAirport origin{"EHAM", "AMS", "Schiphol", 52.308, 4.764, -11, 120};
  // The empty last value is the unknown UTC offset, expected as null, while the origin has 120
  // minutes.
  sim::PlanAirport destination{"LPPT", "LIS", "Humberto Delgado", 38.774, -9.134, 374, {}};

  flight::FlightInfo info;
  info.DistanceToDestinationNm = 950.5;
  info.QiblaRelativeBearingDeg = 120;
  info.QiblaDistanceKm = 4400.2;

  StateBody body;
  // The uptime of 7200 seconds fits a start at 08:00 and the sample time of 10:00, but it is a
  // plain value here and not computed.
  body.Bridge = BridgeInfo{"0.1.0", At(8, 0, 0), 7200, 2};
  body.Sim = SimStatus{"mock", "Mock flight", "connected", false, 1, At(10, 0, 0)};
  // The last value, a path, has no place in the expected JSON: the aircraft object ends with the
  // engine count.
  body.Aircraft = sim::SimAircraft{"A320neo", "A20N", "PH-NEO", "KLM", 2, "/sim/a320"};
  body.Telemetry = contract::MakeShared(sample);
  body.Flight.Phase = "AtGate";
  body.Flight.PhaseSince = At(9, 0, 0);
  body.Flight.AircraftProfile = "generic";
  // The closing 0 is the plan's own count of route points. It is written as given, although the
  // body's route below has two points.
  body.Flight.Plan = PlanBody{
      "mock",   "mock-1", "KLM", "KL",          "1691", "KL 1691", origin, destination, {}, "A20N",
      "PH-NEO", 180,      36000, At(10, 30, 0), {},     {},        {},     {},          0};
  body.Flight.Info = info;
  body.Flight.PlanStatus = "Pilot's plan";
  body.Flight.Warnings = {"The flight plan is for a B738, but the sim aircraft reports A20N."};
  body.Flight.Cabin = CabinBody{true, {}, "generic", true, {"aislewing"}, {}};
  body.Route = contract::MakeShared(
      std::vector<RoutePoint>{{"EHAM", 52.308, 4.764}, {"LPPT", 38.774, -9.134}});
  // Track points are longitude first, the reverse of the route points above: 4.764, 52.308 here is
  // 52.308, 4.764 there.
  body.Track = contract::MakeShared(contract::TrackExport{{{{4.764, 52.308}, {4.7, 52.2}}}});
  // The versions run from 17 here to 22 for the guide, one for each part that has a version, so a
  // number written into the wrong object would show.
  body.Pois = pois::PoisState{true, 17, 150, 3, pois::PoiNow{{}, "NL", 185.2}, false, 4};
  body.Destination = destination::DestinationState{18, true};
  body.ClientBuild = "/assets/index-abc.js";
  // The video runs from second 30 to second 200, which gives the 170 seconds used as the length in
  // the safety body.
  ife::SafetyVariant variant{
      "Business", "de",
      ife::SafetyVideoBody{"kl-safety", "youtube", "aqz-KE-bpKQ", "en", "de", 30, 200, {}, {}}};
  // The anchor is 10:00:03 in milliseconds since 1970, three seconds after the sample time. The
  // default variant has neither cabin class nor video, so both are expected as null.
  body.Safety = ife::SafetyBody{
      1, "running", 2, 1717236003000, 0, 1, 170, 300, {}, {variant}, ife::SafetyVariant{{}, "en", {}}};
  body.BrandingAssets = ife::BrandingAssetsBody{
      19,
      "klm",
      {ife::BrandingLogo{"full", "/api/branding/logos/full?f=KLM%20logo.svg&c=1717236000", 500, 200,
                    pois::PhotoCredit{{}, "Public domain", "https://commons.wikimedia.org/x"}, true}},
      false};
  body.Boot = BootBody{"short", 3};
  body.Airports = ife::AirportsState{20, {"EHAM"}};
  // Differs from the default "performance", so the text shows that the set value is written.
  body.MapRate = "smooth";
  body.CityWeather = destination::CityWeatherState{21, 0};
  body.Guide = destination::GuideState{22, false, true};
  return body;
}

TEST_F(WireJsonTest, FullSnapshotStateBody) {
  // Ends with a comma just where the optional newFlight member belongs, so the same piece can be
  // followed either by that member or directly by the rest.
  const std::string telemetry =
      R"({"simTimeUtc":"2024-06-01T10:00:00+00:00","lat":52.3,"lon":4.76,"altFt":12,"aglFt":0,)"
      R"("headingTrue":0,"trackTrue":0,"groundSpeedKt":0,"trueAirspeedKt":0,)"
      R"("indicatedAirspeedKt":0,"verticalSpeedFpm":0,"pitchDeg":0,"bankDeg":0,)"
      R"("bodyVelocityZFps":0,"outsideTempC":0,"windDirectionDeg":0,"windSpeedKt":0,)"
      R"("onGround":true,"paused":false,"simRate":1,"engineCombustion":[true,false],)"
      R"("doorsOpen":null,"batteryMaster":false,"mainBusVolts":0,"seatbeltsSwitch":false,)"
      R"("noSmokingSwitch":false,"gearHandleDown":true,"flapsHandleIndex":null,)";
  const std::string rest =
      R"("lVars":{"L:FSDT_GSX_BOARDING_STATE":5}},)"
      R"("flight":{"phase":"AtGate","phaseSince":"2024-06-01T09:00:00+00:00","powered":true,)"
      R"("aircraftProfile":"generic","departure":{"fired":false,"source":null,"atUtc":null,)"
      R"("skipped":false},"takeoffUtc":null,"landedUtc":null,)"
      R"("plan":{"source":"mock","ofpId":"mock-1","airlineIcao":"KLM","airlineIata":"KL",)"
      R"("flightNumber":"1691","displayFlightNumber":"KL 1691",)"
      R"("origin":{"icao":"EHAM","iata":"AMS","name":"Schiphol","lat":52.308,"lon":4.764,)"
      R"("elevationFt":-11,"utcOffsetMinutes":120},)"
      R"("destination":{"icao":"LPPT","iata":"LIS","name":"Humberto Delgado","lat":38.774,)"
      R"("lon":-9.134,"elevationFt":374,"utcOffsetMinutes":null},"alternate":null,)"
      R"("aircraftIcao":"A20N","registration":"PH-NEO","passengers":180,"cruiseAltFt":36000,)"
      R"("scheduledOut":"2024-06-01T10:30:00+00:00","scheduledOff":null,"scheduledOn":null,)"
      R"("scheduledIn":null,"plannedAirSeconds":null,"routePoints":0},)"
      R"("info":{"distanceToDestinationNm":950.5,"distanceFromOriginNm":null,)"
      R"("timeToDestinationSeconds":null,"estimatedArrivalUtc":null,)"
      R"("elapsedSinceTakeoffSeconds":null,"elapsedSinceOffBlockSeconds":null,)"
      R"("actualOffBlockUtc":null,"actualTakeoffUtc":null,"originUtcOffsetMinutes":null,)"
      R"("destinationUtcOffsetMinutes":null,"arrivalUtcOffsetMinutes":null,)"
      R"("positionUtcOffsetMinutes":null,"originTimeZone":null,"destinationTimeZone":null,)"
      R"("positionTimeZone":null,"windComponentKt":null,"qiblaRelativeBearingDeg":120,)"
      R"("qiblaDistanceKm":4400.2,"scheduleStatus":null,"scheduleDeltaMinutes":null,)"
      R"("offRoute":false},"planStatus":"Pilot\u0027s plan","planImporting":false,)"
      R"("warnings":["The flight plan is for a B738, but the sim aircraft reports A20N."],)"
      R"("cabin":{"seatbelt":true,"noSmoking":null,"signSource":"generic","pa":true,)"
      R"("paSources":["aislewing"],"paStuck":[]}},)"
      R"("route":[{"ident":"EHAM","lat":52.308,"lon":4.764},{"ident":"LPPT","lat":38.774,)"
      R"("lon":-9.134}],"fit":null,"track":[[[4.764,52.308],[4.7,52.2]]],)"
      R"("pois":{"available":true,"version":17,"widthKm":150,"count":3,)"
      R"("now":{"seaId":null,"country":"NL","alongKm":185.2},"loading":false,"photos":4},)"
      R"("destination":{"version":18,"loading":true},"clientBuild":"/assets/index-abc.js",)"
      R"("safety":{"run":1,"state":"running","seq":2,"anchorMs":1717236003000,)"
      R"("anchorPositionS":0,"rate":1,"lengthS":170,"crewDemoS":300,"hold":null,)"
      R"("variants":[{"cabinClass":"Business","language":"de","video":{"id":"kl-safety",)"
      R"("provider":"youtube","videoId":"aqz-KE-bpKQ","language":"en","captions":"de",)"
      R"("startS":30,"endS":200,"durationS":null,"title":null}}],)"
      R"("default":{"cabinClass":null,"language":"en","video":null}},)"
      R"("brandingAssets":{"version":19,"brandingId":"klm","logos":[{"slot":"full",)"
      R"("url":"/api/branding/logos/full?f=KLM%20logo.svg\u0026c=1717236000","width":500,)"
      R"("height":200,"credit":{"author":null,"licence":"Public domain",)"
      R"("sourceUrl":"https://commons.wikimedia.org/x"},"trademarked":true}],"loading":false},)"
      R"("boot":{"length":"short","skip":3},"airports":{"version":20,"layouts":["EHAM"]},)"
      R"("mapRate":"smooth","cityWeather":{"version":21,"count":0},)"
      R"("guide":{"version":22,"loading":false,"ready":true}})";
  const std::string head =
      R"({"bridge":{"bridgeVersion":"0.1.0","startedAt":"2024-06-01T08:00:00+00:00",)"
      R"("uptimeSeconds":7200,"clients":2},"sim":{"source":"mock","sourceName":"Mock flight",)"
      R"("connection":"connected","paused":false,"rate":1,)"
      R"("simTimeUtc":"2024-06-01T10:00:00+00:00"},"aircraft":{"title":"A320neo",)"
      R"("atcModel":"A20N","atcId":"PH-NEO","livery":"KLM","engines":2},"telemetry":)";
  // With the flag off, the member is left out altogether instead of being written as false.
  EXPECT_EQ(ToJson(FullSnapshot(false)), head + telemetry + rest);
  // The one flagged sample carries newFlight just before lVars.
  EXPECT_EQ(ToJson(FullSnapshot(true)), head + telemetry + R"("newFlight":true,)" + rest);
}

TEST_F(WireJsonTest, LightStateAndEmptyStateWriteNulls) {
  // A default body still writes all its top-level members. Parts without a value are null, lists
  // are empty, and some defaults are not zero: powered is true, the sim rate is 1, the source is
  // "none" and the city weather is an object with zeros. An unset start time appears as the first
  // day of year 1.
  EXPECT_EQ(
      ToJson(StateBody{}),
      R"({"bridge":{"bridgeVersion":"","startedAt":"0001-01-01T00:00:00+00:00",)"
      R"("uptimeSeconds":0,"clients":0},"sim":{"source":"none","sourceName":"No sim source",)"
      R"("connection":"disconnected","paused":false,"rate":1,"simTimeUtc":null},)"
      R"("aircraft":null,"telemetry":null,"flight":{"phase":null,"phaseSince":null,)"
      R"("powered":true,"aircraftProfile":null,"departure":{"fired":false,"source":null,)"
      R"("atUtc":null,"skipped":false},"takeoffUtc":null,"landedUtc":null,"plan":null,)"
      R"("info":null,"planStatus":null,"planImporting":false,"warnings":[],)"
      R"("cabin":{"seatbelt":null,"noSmoking":null,"signSource":null,"pa":false,)"
      R"("paSources":[],"paStuck":[]}},"route":null,"fit":null,"track":null,"pois":null,)"
      R"("destination":null,"clientBuild":null,"safety":null,"brandingAssets":null,)"
      R"("boot":null,"airports":null,"mapRate":"performance","cityWeather":{"version":0,"count":0},)"
      R"("guide":null})");
}

// Shared members compare by pointer and not by content, so comparing two states costs little even
// with a long route, but a rebuilt equal list counts as a change.
TEST(WireRecords, EqualityFollowsTheRecordRules) {
  const auto route = contract::MakeShared(std::vector<RoutePoint>{{"EHAM", 52.3, 4.7}});
  StateBody a;
  a.Route = route;
  StateBody b;
  b.Route = route;
  EXPECT_EQ(a, b);  // the same list object
  b.Route = contract::MakeShared(*route);
  EXPECT_NE(a, b);  // equal content, another list

  PositionBody p;
  p.Lat = std::nan("");
  // Copying keeps the NaN, and ordinary floating-point comparison would call the two unequal.
  PositionBody q = p;
  EXPECT_EQ(p, q);  // NaN counts as equal to NaN
  // 14:00 at an offset of 120 minutes is 12:00 UTC, the time given to p. The latitude is still NaN
  // in both, so the second comparison relies on both rules.
  q.T = DateTimeOffset::FromParts(2024, 6, 1, 14, 0, 0, 0, 120);
  p.T = DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0);
  EXPECT_EQ(p, q);  // the same instant at another offset
}

TEST(WireRecords, PrintedFormNamesTheRecordAndItsMembers) {
  std::ostringstream text;
  // The printed form follows other rules than the JSON: an empty optional prints as nothing, which
  // leaves the two spaces after "TakenSeat =", a list prints as the word List without its entries,
  // and a bool starts with a capital letter.
  text << WelcomeBody{"id-1", SeatInfo{{}, {}, "portal", "en"}, {}} << " / "
       << SeatsBody{{TakenSeat{"1A", "seatback"}}} << " / " << BootStatusBody{true};
  EXPECT_EQ(text.str(),
            "WelcomeBody { ClientId = id-1, Seat = SeatInfo { Seat = , CabinClass = , "
            "ClientType = portal, Language = en }, TakenSeat =  } / SeatsBody { Taken = List } / "
            "BootStatusBody { Booting = True }");
}

}  // namespace
}  // namespace aislewing::hub
