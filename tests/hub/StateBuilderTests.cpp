/*
 * Pins down how the hub's state is put together and written out for its clients. The fixture tests
 * feed a scripted sample, a plan and content providers into one builder, then compare either the
 * finished message text or the body it was built from. Snapshot and admin message share the
 * bridge, sim, aircraft, telemetry and flight parts, so their expected JSON is kept in constants
 * used by both tests. The tests after those call the builder's static functions directly, with
 * values made on the spot and no hub behind them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "StateFixture.hpp"
#include "contract/ResolutionText.hpp"
#include "flight/BridgeSettings.hpp"
#include "hub/ProtocolInfo.hpp"
#include "registry/Resolver.hpp"

namespace aislewing::hub::test {
namespace {

using namespace std::chrono_literals;

// Adds scripted providers and a settings shortcut to the shared fixture. The provider lambda
// writes into the members below, so a test can look at what the builder passed on after a message
// or body has been built.
class StateBuilderTest : public StateFixture {
 protected:
  /// Every provider answers; the points-of-interest provider records what it was asked.
  void ProvideContent() {
    // The values returned here and below carry different versions (17, 18, 20, 21, 22), so two
    // parts swapped by the builder would show up in the expected text.
    providers.Pois = [this](const StateBuilder::TelemetryPtr& sample,
                            std::optional<double> flownKm) {
      poisSample = sample;
      poisFlownKm = flownKm;
      poisAsked = true;
      return std::optional<pois::PoisState>(pois::PoisState{true, 17, 150, 3, std::nullopt, false, 0});
    };
    providers.PhotoDownloads = [] { return 4; };
    providers.Destination = [] { return std::optional<destination::DestinationState>({18, true}); };
    providers.ClientBuild = [] { return std::optional<std::string>("/assets/index-abc.js"); };
    providers.Boot = [] { return std::optional<BootBody>({"long", 2}); };
    providers.Airports = [] { return std::optional<ife::AirportsState>({20, {"EPGD", "EHAM"}}); };
    providers.CityWeather = [] { return destination::CityWeatherState{21, 5}; };
    providers.Guide = [] { return std::optional<destination::GuideState>({22, false, true}); };
  }

  // Saves otherwise default settings, so a call replaces whatever an earlier one stored.
  void SetMapRate(const char* rate) {
    flight::BridgeSettings changed;
    changed.MapRate = rate;
    settings.Save(changed);
  }

  StateBuilder::TelemetryPtr poisSample;
  std::optional<double> poisFlownKm;
  // Tells a call without a distance from no call at all, since poisFlownKm is empty in both cases.
  bool poisAsked = false;
};

// The exact text expected for StandSample, key order included. Values the sample does not know,
// such as the gear handle, are written as null and not left out.
const std::string kSampleJson =
    R"({"simTimeUtc":"2024-06-01T10:00:00+00:00","lat":54.3776,"lon":18.4662,"altFt":489,)"
    R"("aglFt":3.5,"headingTrue":270,"trackTrue":268.5,"groundSpeedKt":2,"trueAirspeedKt":0,)"
    R"("indicatedAirspeedKt":0,"verticalSpeedFpm":-10,"pitchDeg":0,"bankDeg":0,)"
    R"("bodyVelocityZFps":0,"outsideTempC":0,"windDirectionDeg":0,"windSpeedKt":0,)"
    R"("onGround":true,"paused":false,"simRate":1,"engineCombustion":null,"doorsOpen":null,)"
    R"("batteryMaster":false,"mainBusVolts":0,"seatbeltsSwitch":false,"noSmokingSwitch":false,)"
    R"("gearHandleDown":null,"flapsHandleIndex":null,"lVars":{}})";

// Fits a flight that was given SamplePlan but never started: phase and info are null although the
// plan is there. The plan's three waypoints appear only as the count in routePoints, as the points
// themselves go into the snapshot's route.
const std::string kFlightJson =
    R"({"phase":null,"phaseSince":null,"powered":true,"aircraftProfile":null,)"
    R"("departure":{"fired":false,"source":null,"atUtc":null,"skipped":false},)"
    R"("takeoffUtc":null,"landedUtc":null,"plan":{"source":"simbrief","ofpId":"42",)"
    R"("airlineIcao":"KLM","airlineIata":"KL","flightNumber":"1692",)"
    R"("displayFlightNumber":"KL 1692","origin":{"icao":"EPGD","iata":"GDN","name":"Gdansk",)"
    R"("lat":54.3776,"lon":18.4662,"elevationFt":489,"utcOffsetMinutes":120},)"
    R"("destination":{"icao":"EHAM","iata":"AMS","name":"Schiphol","lat":52.3086,)"
    R"("lon":4.7639,"elevationFt":-11,"utcOffsetMinutes":120},"alternate":null,)"
    R"("aircraftIcao":"B738","registration":null,"passengers":162,"cruiseAltFt":36000,)"
    R"("scheduledOut":"2024-06-01T10:30:00+00:00","scheduledOff":null,"scheduledOn":null,)"
    R"("scheduledIn":null,"plannedAirSeconds":5400,"routePoints":3},"info":null,)"
    R"("planStatus":"SimBrief plan","planImporting":false,"warnings":[],)"
    R"("cabin":{"seatbelt":null,"noSmoking":null,"signSource":null,"pa":false,)"
    R"("paSources":[],"paStuck":[]}})";

// Takes the version from ProtocolInfo so that a new version number does not break the texts. The
// uptime belongs to the tests that advance the clock by 12.25 s; it is expected with one decimal,
// as 12.2.
std::string BridgeJson(int clients) {
  return R"({"bridgeVersion":")" + ProtocolInfo::BridgeVersion() +
         R"(","startedAt":"2024-06-01T12:00:00+00:00","uptimeSeconds":12.2,"clients":)" +
         std::to_string(clients) + "}";
}

// Source and name come from the simulator source, while pause, rate and time come from the latest
// sample.
const std::string kSimJson =
    R"({"source":"msfs","sourceName":"Fake simulator","connection":"connected","paused":false,)"
    R"("rate":1,"simTimeUtc":"2024-06-01T10:00:00+00:00"})";

const std::string kAircraftJson =
    R"({"title":"Boeing 737-800","atcModel":"B738","atcId":"SP-LWA","livery":"LOT","engines":2})";

TEST_F(StateBuilderTest, SnapshotOfAScriptedSampleAndPlan) {
  ProvideContent();
  SetMapRate("smooth");
  // The last value, a path, has no counterpart in kAircraftJson, so the whole-text comparison
  // fails if it ever gets into a message.
  source->aircraft = sim::SimAircraft{"Boeing 737-800", "B738", "SP-LWA", "LOT", 2, "/sim/b738"};
  auto& built = MakeBuilder();
  Connect();
  flight.SetPlan(SamplePlan(ThreeWaypoints()), "SimBrief plan");
  // Moves the sent time to 12:00:12.25 and the uptime with it; both appear in the text below.
  clock.Advance(12250ms);
  Deliver(StandSample());

  // Compared as one string, so key order, number format and explicit nulls are all fixed. A new
  // field in the snapshot has to be added here too.
  EXPECT_EQ(
      *built.SnapshotMessage(),
      R"({"v":1,"type":"snapshot","seq":1,"sent":"2024-06-01T12:00:12.25+00:00","body":)"
      R"({"bridge":)" +
          BridgeJson(1) + R"(,"sim":)" + kSimJson + R"(,"aircraft":)" + kAircraftJson +
          R"(,"telemetry":)" + kSampleJson + R"(,"flight":)" + kFlightJson +
          R"(,"route":[{"ident":"EPGD","lat":54.3776,"lon":18.4662},)"
          R"({"ident":"RENEX","lat":54.2,"lon":14.1},{"ident":"EHAM","lat":52.3086,"lon":4.7639}],)"
          R"("fit":null,"track":[],)"
          R"("pois":{"available":true,"version":17,"widthKm":150,"count":3,"now":null,)"
          R"("loading":false,"photos":4},"destination":{"version":18,"loading":true},)"
          R"("clientBuild":"/assets/index-abc.js","safety":null,"brandingAssets":null,)"
          R"("boot":{"length":"long","skip":2},"airports":{"version":20,)"
          R"("layouts":["EPGD","EHAM"]},"mapRate":"smooth","cityWeather":{"version":21,)"
          R"("count":5},"guide":{"version":22,"loading":false,"ready":true}}})");
  // Without flight information the points of interest are asked with no flown distance.
  ASSERT_TRUE(poisAsked);
  // The provider gets the sample the hub holds as its latest one.
  EXPECT_EQ(poisSample, simHub.Latest());
  EXPECT_EQ(poisFlownKm, std::nullopt);
}

TEST_F(StateBuilderTest, AdminStateWritesStandInsAsNull) {
  source->aircraft = sim::SimAircraft{"Boeing 737-800", "B738", "SP-LWA", "LOT", 2, "/sim/b738"};
  auto& built = MakeBuilder();
  // Puts one device into the clients list, which also makes the bridge's client count 1.
  Join("seat-device", R"("seat":"12A")");
  flight.SetPlan(SamplePlan(ThreeWaypoints()), "SimBrief plan");
  clock.Advance(12250ms);
  Deliver(StandSample());

  // The device's entry carries a connection id of its own; everything around it is exact.
  const std::string text = *built.AdminStateMessage();
  const std::string head =
      R"({"v":1,"type":"admin-state","seq":3,"sent":"2024-06-01T12:00:12.25+00:00","body":)"
      R"({"bridge":)" +
      BridgeJson(1) + R"(,"sim":)" + kSimJson + R"(,"aircraft":)" + kAircraftJson +
      R"(,"telemetry":)" + kSampleJson +
      R"(,"playback":null,"mock":null,"replay":null,"recorder":null,"flight":)" + kFlightJson +
      R"(,"clients":[)";
  const std::string tail = R"(],"resolution":null,"registry":null,"safety":null,"profile":null}})";
  // Longer than head and tail together means the clients array is not empty. It also keeps the
  // unsigned subtraction for the tail from wrapping around when the text is too short.
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  const auto clients = Decode(text).Body.AsObject().Find("clients")->AsArray();
  ASSERT_EQ(clients.size(), 1U);
  EXPECT_EQ(clients[0].AsObject().Find("deviceId")->AsString(), "seat-device");
  EXPECT_TRUE(clients[0].AsObject().Find("connected")->AsBool());
}

TEST_F(StateBuilderTest, LightBuildLeavesRouteFitAndTrackNull) {
  // One shared object for all calls, so the Fit check below can ask for the very resolution the
  // provider gave.
  const auto resolution = contract::MakeShared(registry::Resolution{});
  providers.Resolution = [&] { return resolution; };
  auto& built = MakeBuilder();
  flight.SetPlan(SamplePlan(ThreeWaypoints()), "SimBrief plan");
  Deliver(StandSample());

  // Not const, because the three parts that only a full build carries are cleared further down
  // before the bodies are compared.
  auto full = built.BuildState(true);
  const auto light = built.BuildState(false);
  // Stops the test here if either is missing, since Route is dereferenced next.
  ASSERT_TRUE(full.Route && full.Track);
  EXPECT_EQ(full.Route->size(), 3U);
  EXPECT_EQ(full.Fit, resolution);
  EXPECT_FALSE(light.Route);
  EXPECT_FALSE(light.Fit);
  EXPECT_FALSE(light.Track);
  // Nothing else differs.
  full.Route = nullptr;
  full.Fit = nullptr;
  full.Track = nullptr;
  EXPECT_EQ(full, light);

  // Asking for a full build is not enough: without a plan the route stays null.
  flight.SetPlan(std::nullopt, "No flight plan");
  EXPECT_FALSE(built.BuildState(true).Route);
}

TEST_F(StateBuilderTest, SnapshotAndAdminStateCarryTheResolutionReportAsItsText) {
  const registry::Registries empty;
  registry::ResolutionRequest request;
  request.AirlineCode = "\"<ABC>\"";
  const auto resolution =
      contract::MakeShared(registry::Resolver(empty, "https://packages").Resolve(request));
  const std::string text = contract::ResolutionText(*resolution);
  // Makes sure the report really holds the escaped code before it is searched for. The registries
  // are empty, so the airline package cannot be found and is listed as missing.
  EXPECT_NE(
      text.find(R"(,"missing":[{"kind":"airline-package","id":"\u0022\u003CABC\u003E\u0022",)"),
      std::string::npos);
  providers.Resolution = [&] { return resolution; };
  auto& built = MakeBuilder();
  Deliver(StandSample());

  const std::string snapshot = *built.SnapshotMessage();
  // The keys on both sides are part of the search, which shows that the report stands there as a
  // plain JSON value and not as a quoted string.
  EXPECT_NE(snapshot.find(R"(,"fit":)" + text + R"(,"track":)"), std::string::npos);
  // The light build drops the report even though the provider has one to give.
  EXPECT_EQ(ToJson(built.BuildState(false)).find(R"("fit":null)") != std::string::npos, true);
  const std::string admin = *built.AdminStateMessage();
  EXPECT_NE(admin.find(R"(,"resolution":)" + text + R"(,"registry":)"), std::string::npos);
}

TEST_F(StateBuilderTest, WithoutSourceOrProvidersEveryOptionalPartIsNull) {
  auto& built = MakeBuilder();
  const auto body = built.BuildState(true);
  // Without a source or sample the status still has usable values: not paused, rate 1 and no
  // simulator time.
  EXPECT_EQ(body.Sim, (SimStatus{"none", "No sim source", "disconnected", false, 1, {}}));
  EXPECT_FALSE(body.Aircraft);
  EXPECT_FALSE(body.Telemetry);
  EXPECT_FALSE(body.Route);
  EXPECT_FALSE(body.Fit);
  EXPECT_FALSE(body.Pois || body.Destination || body.ClientBuild || body.Safety ||
               body.BrandingAssets || body.Boot || body.Airports || body.Guide);
  // City weather is not optional in the body, so a missing provider gives its default value where
  // the others give null.
  EXPECT_EQ(body.CityWeather, destination::CityWeatherState{});
  EXPECT_EQ(body.MapRate, "performance");
  EXPECT_EQ(built.Position(), std::nullopt);
  EXPECT_TRUE(built.AdminState().Clients.empty());
}

TEST_F(StateBuilderTest, MapRateFollowsTheSettings) {
  // Built once, before the settings change, so the loop also shows that the rate is read anew for
  // each build. Only the exact lower-case "smooth" selects it; "Smooth" and unknown words fall
  // back to "performance".
  auto& built = MakeBuilder();
  const struct {
    const char* Setting;
    const char* Rate;
  } cases[] = {{"smooth", "smooth"},
               {"performance", "performance"},
               {"Smooth", "performance"},
               {"fast", "performance"}};
  for (const auto& c : cases) {
    SetMapRate(c.Setting);
    EXPECT_EQ(built.BuildState(false).MapRate, c.Rate) << c.Setting;
  }
}

TEST_F(StateBuilderTest, PoisGetTheFlownDistanceAndThePhotoCount) {
  ProvideContent();
  auto& built = MakeBuilder();
  flight.SetPlan(SamplePlan(ThreeWaypoints()), "SimBrief plan");
  // Has to come before the sample: the snapshot test leaves the flight unstarted and gets no
  // flight information, hence no distance.
  flight.Start();
  auto sample = StandSample();
  // The stand is at 18.4662, so this is 0.5662 degrees further west, about 20 nautical miles at
  // this latitude. That is far enough from zero for a wrong unit to show.
  sample.Lon = 17.9;  // west of the stand, along the route
  Deliver(sample);

  const auto snapshot = flight.Snapshot();
  ASSERT_TRUE(snapshot.Info && snapshot.Info->DistanceFromOriginNm);
  const auto body = built.BuildState(false);
  ASSERT_TRUE(poisFlownKm);
  // Flight information counts in nautical miles and the provider takes kilometres; 20 nm would be
  // passed on as 37.04 km.
  EXPECT_DOUBLE_EQ(*poisFlownKm, *snapshot.Info->DistanceFromOriginNm * 1.852);
  ASSERT_TRUE(body.Pois);
  // The provider's own state says 0 photos. The 4 comes from the PhotoDownloads provider and is
  // filled in by the builder.
  EXPECT_EQ(body.Pois->Photos, 4);
  EXPECT_EQ(body.Pois->Version, 17);
}

TEST(StateBuilderParts, SimStatusOfSourceConnectionAndSample) {
  sim::test::FakeSource replay("Trace 2024-06-01", sim::SimSourceKind::Replay);
  // Pause and rate 4 differ from the values used without a sample, so the cases show which fields
  // the sample decides.
  auto paused = StandSample();
  paused.Paused = true;
  paused.SimRate = 4;
  // The rows hold plain pointers to the two locals above, which must outlive the loop. Of the rows
  // with a sample, the stale one keeps its rate and time and loses only the pause.
  const struct {
    const char* Name;
    const sim::ISimSource* Source;
    sim::SimConnection Connection;
    const sim::SimTelemetry* Sample;
    SimStatus Expected;
  } cases[] = {
      {"no source",
       nullptr,
       sim::SimConnection::Disconnected,
       nullptr,
       {"none", "No sim source", "disconnected", false, 1, {}}},
      {"no sample yet",
       &replay,
       sim::SimConnection::Connecting,
       nullptr,
       {"replay", "Trace 2024-06-01", "connecting", false, 1, {}}},
      {"connected and paused",
       &replay,
       sim::SimConnection::Connected,
       &paused,
       {"replay", "Trace 2024-06-01", "connected", true, 4, At(10, 0, 0)}},
      {"stale sample is not paused",
       &replay,
       sim::SimConnection::Stale,
       &paused,
       {"replay", "Trace 2024-06-01", "stale", false, 4, At(10, 0, 0)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateBuilder::Sim(c.Source, c.Connection, c.Sample), c.Expected) << c.Name;
  }
}

TEST(StateBuilderParts, RouteIsTheWaypointsOrElseTheTwoAirports) {
  EXPECT_FALSE(StateBuilder::Route(std::nullopt));
  const std::vector<RoutePoint> airports{{"EPGD", 54.3776, 18.4662}, {"EHAM", 52.3086, 4.7639}};
  // A line needs two points. With no waypoint, or with EPGD alone, the plan's origin and
  // destination are used instead.
  for (std::size_t count : {0U, 1U}) {
    auto waypoints = ThreeWaypoints();
    waypoints.resize(count);
    const auto route = StateBuilder::Route(SamplePlan(waypoints));
    ASSERT_TRUE(route);
    EXPECT_EQ(*route, airports) << count << " waypoints";
  }
  auto twoWaypoints = ThreeWaypoints();
  // Removes EPGD and leaves exactly two waypoints. That is enough, so the route starts at RENEX
  // and the origin is not put back in front.
  twoWaypoints.erase(twoWaypoints.begin());
  EXPECT_EQ(*StateBuilder::Route(SamplePlan(twoWaypoints)),
            (std::vector<RoutePoint>{{"RENEX", 54.2, 14.1}, {"EHAM", 52.3086, 4.7639}}));
}

TEST(StateBuilderParts, FlightBodyCopiesTheSnapshot) {
  // LandedAt is left unset on purpose of the check below that an absent time stays absent in the
  // body.
  flight::FlightSnapshot snapshot;
  snapshot.Phase = flight::FlightPhase::Cruise;
  snapshot.PhaseSince = At(11, 0, 0);
  snapshot.Powered = true;
  snapshot.ProfileName = "Boeing 737";
  snapshot.DepartureAt = At(10, 31, 0);
  snapshot.DepartureSource = "gsx";
  snapshot.TakeoffAt = At(10, 45, 0);
  snapshot.Plan = SamplePlan(ThreeWaypoints());
  snapshot.Info = flight::FlightInfo{};
  snapshot.Info->DistanceToDestinationNm = 300;
  snapshot.PlanStatus = "SimBrief plan";
  snapshot.Importing = true;
  snapshot.Warnings = {"Check the plan"};
  snapshot.Signals = flight::CabinSignalsSnapshot{true, false, "Boeing 737", {"aislewing"}, {}};

  const auto body = StateBuilder::Flight(snapshot);
  EXPECT_EQ(body.Phase, "Cruise");
  EXPECT_EQ(body.PhaseSince, At(11, 0, 0));
  EXPECT_EQ(body.AircraftProfile, "Boeing 737");
  // Nothing above sets a fired flag; it follows from the recorded departure.
  EXPECT_EQ(body.Departure, (DepartureBody{true, "gsx", At(10, 31, 0), false}));
  EXPECT_EQ(body.TakeoffUtc, At(10, 45, 0));
  EXPECT_EQ(body.LandedUtc, std::nullopt);
  ASSERT_TRUE(body.Plan);
  EXPECT_EQ(body.Plan->DisplayFlightNumber, "KL 1692");
  // The body carries the number of waypoints, not the points.
  EXPECT_EQ(body.Plan->RoutePoints, 3);
  EXPECT_EQ(body.Plan->Destination, snapshot.Plan->Destination);
  EXPECT_EQ(body.Info, snapshot.Info);
  EXPECT_TRUE(body.PlanImporting);
  EXPECT_EQ(body.Warnings, snapshot.Warnings);
  // The fourth value is not in the signals either: it is true because there is a source in the
  // list after it, and the empty cabin has false there.
  EXPECT_EQ(body.Cabin, (CabinBody{true, false, "Boeing 737", true, {"aislewing"}, {}}));

  // A skipped departure has not fired; no signals give the empty cabin.
  flight::FlightSnapshot empty;
  empty.DepartureSkipped = true;
  const auto bare = StateBuilder::Flight(empty);
  EXPECT_EQ(bare.Phase, std::nullopt);
  EXPECT_EQ(bare.Departure, (DepartureBody{false, {}, {}, true}));
  EXPECT_EQ(bare.Plan, std::nullopt);
  EXPECT_EQ(bare.Cabin, CabinBody{});
}

TEST(StateBuilderParts, PositionCopiesTheSample) {
  auto sample = StandSample();
  // The stand sample is not paused, so this shows the flag being carried over. Unlike the sim
  // status, the position takes no connection into account.
  sample.Paused = true;
  EXPECT_EQ(StateBuilder::PositionOf(sample),
            (PositionBody{At(10, 0, 0), 54.3776, 18.4662, 489, 270, 268.5, 2, -10, true, true, 1}));
}

}  // namespace
}  // namespace aislewing::hub::test
