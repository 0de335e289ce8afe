/*
 * Checks what the admin page is told about the bridge, from the finished JSON down to the parts it
 * is built from. One test fixes the exact text of a hand-filled body, and another switches the
 * running source and watches parts appear and vanish. The rest build the profile, replay and
 * recorder parts directly and compare their values. Time is driven by a manual clock where seconds
 * are checked, so the expected digits are exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "common/Gzip.hpp"
#include "flight/AircraftProfile.hpp"
#include "hub/AdminParts.hpp"
#include "hub/AdminStateBody.hpp"
#include "hub/StateFixture.hpp"
#include "sim/MockSimSource.hpp"
#include "sim/SimTestSupport.hpp"
#include "sim/TraceRecorder.hpp"
#include "sim/TraceReplaySource.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::hub::test {
namespace {

// Adds the entries one by one in the given order, which matters where the map is compared as JSON
// text.
OrderedMap<std::string, std::string> Map(
    std::initializer_list<std::pair<std::string, std::string>> items) {
  OrderedMap<std::string, std::string> map;
  for (const auto& [key, value] : items) map.InsertOrAssign(key, value);
  return map;
}

// The admin-state body with every member present, in its exact bytes. Stand-ins until later
// services exist: `resolution` (the registry's resolution report; null meanwhile), `registry`
// (the package service's counts) and `safety` (the safety-video service's view), both null in
// the running bridge until those services give them; their forms are shown here.
TEST(AdminStateBody, GoldenBytes) {
  AdminStateBody body;
  body.Bridge = BridgeInfo{"1.2.3", DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0), 12.5, 1};
  body.Sim = SimStatus{"mock",      "Mock flight EPGD \u2192 EHAM",
                       "connected", true,
                       4,           DateTimeOffset::FromParts(2024, 6, 1, 10, 0, 0)};
  // The last value, "/x", has no counterpart in the expected JSON: the aircraft object there ends
  // with the engine count.
  body.Aircraft = sim::SimAircraft{"Airbus A320neo", "A20N", "SP-MCK", "Mock", 2, "/x"};
  body.Playback = PlaybackInfo{true, 4, {0.25, 0.5, 1, 2, 4, 8, 16, 32, 64, 128}};
  body.Mock = MockInfo{
      "Airbus A320neo, Mock flight EPGD \u2192 EHAM", "Cruise", {"ColdAndDark", "Parked"}, true};
  body.Replay = ReplayInfo{"20240531-080000-mock.awbtrace.gz", 61.25, 3600};
  body.Recorder = RecorderInfo{"20240601-130000-mock.awbtrace.gz", 42, 4.5};
  body.Flight.Phase = "Cruise";
  // Only the seat number is set on the seat. The "seatback" client type and "en" language in the
  // expected text come from the defaults.
  ClientEntry client;
  client.ClientId = "c1";
  client.DeviceId = "dev-a";
  client.Seat.Seat = "12A";
  client.Remote = "10.0.0.7";
  client.Connected = true;
  client.ConnectedAt = DateTimeOffset::FromParts(2024, 6, 1, 11, 0, 0);
  // The last argument counts 100 ns ticks: 5,000,000 of them are half a second, written as
  // "11:30:00.5" without trailing zeros.
  client.LastSeen = DateTimeOffset::FromParts(2024, 6, 1, 11, 30, 0, 5'000'000);
  body.Clients = {client};
  // A default summary has zero counts and the earliest date, 0001-01-01, as its load time, and the
  // JSON writes these as they are instead of null.
  body.Registry = ife::RegistrySummary{};  // before the first catalog load
  body.Registry->Homepage = "https://packages.example/";
  ife::SafetyAdminBody safety;
  safety.PositionS = 12.3;
  // The two checks show both extremes: the first has a status, title and time, while the second
  // has no result yet and must still write those members as null.
  safety.Checks = {ife::SafetyCheckEntry{"lot-en", "abc123", "en", "lot-pack", "ok", "Safety",
                                    std::nullopt, DateTimeOffset::FromParts(2024, 6, 1, 9, 0, 0)},
                   ife::SafetyCheckEntry{"lot-pl", "def456", "pl", "lot-pack", std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt}};
  body.Safety = safety;
  // The confirmed flag is set by hand and is written as given, so it can stand beside the
  // confidence "Confirmed" here. Deriving the flag from the confidence is the profile builder's
  // work, tested further down.
  body.Profile = ProfileInfoBody{
      "fbw-a20n",
      "FlyByWire A32NX",
      "Confirmed",
      false,
      "noPortableDevices",
      {ProfileVariableBody{"L:A32NX_SEATBELT", "seatbelt", std::nullopt,
                           Map({{"0", "off"}, {"1", "on"}})},
       ProfileVariableBody{"L:A32NX_CHIME", "watch", "chime", std::nullopt}},
      {ProfileReadingBody{"seatbelt", "L:A32NX_SEATBELT", 1, true},
       ProfileReadingBody{"power", "ELECTRICAL MAIN BUS VOLTAGE", std::nullopt, std::nullopt}}};

  EXPECT_EQ(
      ToJson(body),
      R"({"bridge":{"bridgeVersion":"1.2.3","startedAt":"2024-06-01T12:00:00+00:00",)"
      R"("uptimeSeconds":12.5,"clients":1},)"
      R"("sim":{"source":"mock","sourceName":"Mock flight EPGD \u2192 EHAM",)"
      R"("connection":"connected","paused":true,"rate":4,)"
      R"("simTimeUtc":"2024-06-01T10:00:00+00:00"},)"
      R"("aircraft":{"title":"Airbus A320neo","atcModel":"A20N","atcId":"SP-MCK","livery":"Mock",)"
      R"("engines":2},"telemetry":null,)"
      R"("playback":{"paused":true,"rate":4,"rates":[0.25,0.5,1,2,4,8,16,32,64,128]},)"
      R"("mock":{"scenario":"Airbus A320neo, Mock flight EPGD \u2192 EHAM","step":"Cruise",)"
      R"("steps":["ColdAndDark","Parked"],"pa":true},)"
      R"("replay":{"file":"20240531-080000-mock.awbtrace.gz","positionSeconds":61.25,)"
      R"("durationSeconds":3600},)"
      R"("recorder":{"file":"20240601-130000-mock.awbtrace.gz","frames":42,"seconds":4.5},)"
      R"("flight":{"phase":"Cruise","phaseSince":null,"powered":true,"aircraftProfile":null,)"
      R"("departure":{"fired":false,"source":null,"atUtc":null,"skipped":false},)"
      R"("takeoffUtc":null,"landedUtc":null,"plan":null,"info":null,"planStatus":null,)"
      R"("planImporting":false,"warnings":[],"cabin":{"seatbelt":null,"noSmoking":null,)"
      R"("signSource":null,"pa":false,"paSources":[],"paStuck":[]}},)"
      R"("clients":[{"clientId":"c1","deviceId":"dev-a","seat":{"seat":"12A","cabinClass":null,)"
      R"("clientType":"seatback","language":"en"},"userAgent":null,"remote":"10.0.0.7",)"
      R"("connected":true,"connectedAt":"2024-06-01T11:00:00+00:00",)"
      R"("lastSeen":"2024-06-01T11:30:00.5+00:00","mediaUnlocked":false,"safety":null,)"
      R"("booting":false}],)"
      R"("resolution":null,)"                                                        // stand-in
      R"("registry":{"packages":0,"loaded":0,"errors":0,"warnings":0,"entries":0,)"  // stand-in
      R"("loadedAt":"0001-01-01T00:00:00+00:00","airlinePacks":0,)"
      R"("homepage":"https://packages.example/"},)"
      R"("safety":{"programme":{"run":0,"state":"idle","seq":0,"anchorMs":0,)"  // stand-in
      R"("anchorPositionS":0,"rate":0,"lengthS":0,"crewDemoS":0,"hold":null,"variants":[],)"
      R"("default":{"cabinClass":null,"language":"","video":null}},"positionS":12.3,)"
      R"("checks":[{"id":"lot-en","videoId":"abc123","language":"en","package":"lot-pack",)"
      R"("status":"ok","title":"Safety","message":null,"checkedAt":"2024-06-01T09:00:00+00:00"},)"
      R"({"id":"lot-pl","videoId":"def456","language":"pl","package":"lot-pack","status":null,)"
      R"("title":null,"message":null,"checkedAt":null}],"checking":false,"checkedAt":null},)"
      R"("profile":{"id":"fbw-a20n","name":"FlyByWire A32NX","confidence":"Confirmed",)"
      R"("confirmed":false,"noSmokingLabel":"noPortableDevices",)"
      R"("variables":[{"name":"L:A32NX_SEATBELT","role":"seatbelt","note":null,)"
      R"("valueMap":{"0":"off","1":"on"}},)"
      R"({"name":"L:A32NX_CHIME","role":"watch","note":"chime","valueMap":null}],)"
      R"("readings":[{"role":"seatbelt","variable":"L:A32NX_SEATBELT","value":1,"on":true},)"
      R"({"role":"power","variable":"ELECTRICAL MAIN BUS VOLTAGE","value":null,"on":null}]}})");
}

class AdminPartsTest : public StateFixture {
 protected:
  // Writes a small compressed trace: a header line, then two frames 90,000 ms apart, which gives a
  // replay 90 seconds long. The frames carry only a latitude. The file goes into the traces folder
  // under the name that the test later passes to UseReplay.
  std::filesystem::path WriteTrace() {
    const std::string text =
        R"({"format":"aislewing-trace","version":1,"source":"mock",)"
        R"("sourceName":"Mock flight EPGD \u2192 EHAM","recordedAt":"2024-06-01T12:00:00+00:00",)"
        R"("aircraft":{"title":"T","atcModel":"A320","atcId":"SP-MCK","livery":"L","engines":2}})"
        "\r\n"
        R"({"rt":0,"f":{"lat":54}})"
        "\r\n"
        R"({"rt":90000,"f":{"lat":54.1}})"
        "\r\n";
    return temp.Write("traces/20240531-080000-mock.awbtrace.gz", GzipCompress(text));
  }
};

TEST_F(AdminPartsTest, SourcePartsFollowTheRunningSource) {
  auto& built = MakeBuilder();
  auto body = built.AdminState();
  // Before a source is chosen, none of the optional parts may be present.
  EXPECT_FALSE(body.Playback || body.Mock || body.Replay || body.Recorder || body.Profile);

  simHub.UseMock();
  // The cast reaches the mock's own controls, and it also proves that the hub really switched to a
  // mock.
  auto mock = std::dynamic_pointer_cast<sim::MockSimSource>(simHub.Current());
  ASSERT_TRUE(mock);
  mock->Jump(sim::MockStep::Cruise);
  mock->SetPa(true);
  mock->SetRate(16);
  simHub.StartRecording();
  body = built.AdminState();
  // The rate set above shows up at once. The mock offers 0.25 and 128 as well, which the replay's
  // list further down does not.
  EXPECT_EQ(body.Playback, (PlaybackInfo{false, 16, {0.25, 0.5, 1, 2, 4, 8, 16, 32, 64, 128}}));
  ASSERT_TRUE(body.Mock);
  // The scenario text joins the aircraft title and the flight's name with a comma.
  EXPECT_EQ(body.Mock->Scenario,
            mock->Scenario()->Aircraft.Title + ", Mock flight EPGD \u2192 EHAM");
  EXPECT_EQ(body.Mock->Step, "Cruise");
  EXPECT_TRUE(body.Mock->Pa);
  // The count, both ends and one step in the middle pin the order without repeating the whole
  // list.
  ASSERT_EQ(body.Mock->Steps.size(), 14U);
  EXPECT_EQ(body.Mock->Steps.front(), "ColdAndDark");
  EXPECT_EQ(body.Mock->Steps[6], "TakeoffRoll");
  EXPECT_EQ(body.Mock->Steps.back(), "Parked");
  EXPECT_FALSE(body.Replay);
  ASSERT_TRUE(body.Recorder);
  EXPECT_EQ(body.Recorder->File, simHub.Recorder()->Path().filename().string());
  EXPECT_EQ(body.Recorder->Frames, 0);

  // The file has to exist before the switch, because a replay source reads its whole trace when it
  // is constructed.
  WriteTrace();
  simHub.UseReplay("20240531-080000-mock.awbtrace.gz");
  body = built.AdminState();
  EXPECT_EQ(body.Playback, (PlaybackInfo{false, 1, {0.5, 1, 2, 4, 8, 16, 32, 64}}));
  EXPECT_FALSE(body.Mock);
  // Nothing has played yet, so the position is 0; the duration is the last frame's 90,000 ms in
  // seconds.
  EXPECT_EQ(body.Replay, (ReplayInfo{"20240531-080000-mock.awbtrace.gz", 0, 90}));
  EXPECT_FALSE(body.Recorder);  // a switch ends the recording

  Deliver(StandSample());  // the simulator source
  body = built.AdminState();
  // A live simulator has no playback controls, so switching to it clears the replay's parts too.
  EXPECT_FALSE(body.Playback || body.Mock || body.Replay || body.Recorder);
}

// Makes a rule for an aircraft variable with the 0.5 threshold that the tests share; the value map
// is left out unless given.
flight::VariableRule LVarRule(std::string variable,
                              std::optional<OrderedMap<std::string, std::string>> map = {}) {
  return flight::VariableRule{"lvar", std::move(variable), 0.5, std::move(map)};
}

TEST(AdminParts, ProfileListsEachVariableOnceAndReadsTheLatestSample) {
  flight::AircraftProfile profile;
  profile.Id = "fbw";
  profile.Name = "FlyByWire";
  profile.Confidence = "Confirmed";
  profile.Seatbelt = LVarRule("L:SEAT", Map({{"1", "on"}, {"0", "off"}}));
  profile.NoSmoking = flight::VariableRule{"standard", "CABIN NO SMOKING ALERT SWITCH", 0.5, {}};
  profile.Power = flight::VariableRule{"standard", "ELECTRICAL MAIN BUS VOLTAGE", 20, {}};
  profile.IfeSwitch = LVarRule("L:IFE", Map({{"2", "standby"}}));
  // L:SEAT is already the seatbelt variable, so its second use as a door must not add another
  // entry. The third door is a standard variable, which the variable list leaves out altogether.
  profile.MainDoors = {LVarRule("L:SEAT"), LVarRule("L:DOOR1"),
                       flight::VariableRule{"standard", "INTERACTIVE POINT OPEN:0", 0.5, {}}};
  profile.NoSmokingLabel = flight::SignLabelRule{
      std::nullopt, "L:SIGN_MODE", Map({{"0", "noSmoking"}, {"1", "noPortableDevices"}})};
  // L:SIGN_MODE repeats the label's variable and is dropped with its note "again"; the other two
  // are new and stay, with or without a note.
  profile.Watch = {{"L:CHIME", "cabin chime"}, {"L:SIGN_MODE", "again"}, {"L:PA", std::nullopt}};

  // A null sample stands for a profile shown before telemetry has arrived: the variables are still
  // listed, but the readings have no values.
  const auto bare = AdminParts::Profile(profile, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Id, "fbw");
  EXPECT_EQ(bare->Name, "FlyByWire");
  EXPECT_FALSE(bare->Confirmed);  // the confidence is compared exactly
  EXPECT_EQ(bare->NoSmokingLabel, "noSmoking");
  // The order is part of the result: seatbelt, IFE switch, door, label, then watched variables.
  // The first use of a name decides its role, and the standard no-smoking and power variables do
  // not appear.
  EXPECT_EQ(bare->Variables,
            (std::vector<ProfileVariableBody>{
                {"L:SEAT", "seatbelt", std::nullopt, Map({{"1", "on"}, {"0", "off"}})},
                {"L:IFE", "ifeSwitch", std::nullopt, Map({{"2", "standby"}})},
                {"L:DOOR1", "door", std::nullopt, std::nullopt},
                {"L:SIGN_MODE", "label", std::nullopt,
                 Map({{"0", "noSmoking"}, {"1", "noPortableDevices"}})},
                {"L:CHIME", "watch", "cabin chime", std::nullopt},
                {"L:PA", "watch", std::nullopt, std::nullopt}}));
  // Readings follow other rules than the list above: they include the standard variables, but
  // leave out doors, the label and watched names.
  EXPECT_EQ(bare->Readings,
            (std::vector<ProfileReadingBody>{
                {"seatbelt", "L:SEAT", std::nullopt, std::nullopt},
                {"noSmoking", "CABIN NO SMOKING ALERT SWITCH", std::nullopt, std::nullopt},
                {"power", "ELECTRICAL MAIN BUS VOLTAGE", std::nullopt, std::nullopt},
                {"ifeSwitch", "L:IFE", std::nullopt, std::nullopt}}));

  sim::SimTelemetry sample;
  sim::LVarMap lvars;
  lvars.InsertOrAssign("L:SEAT", 1.0);
  lvars.InsertOrAssign("L:SIGN_MODE", 1.0);
  // NaN has no JSON form, so it serves to check that such a reading is treated as unknown.
  lvars.InsertOrAssign("L:IFE", std::numeric_limits<double>::quiet_NaN());
  sample.LVars = std::make_shared<const sim::LVarMap>(lvars);
  sample.NoSmokingSwitch = true;
  sample.MainBusVolts = 28;
  // Only the lower-case spelling counts as confirmed; the capitalised one above did not.
  profile.Confidence = "confirmed";
  const auto live = AdminParts::Profile(profile, &sample);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->Confirmed);
  // L:SIGN_MODE is now 1, which the label's map turns into "noPortableDevices".
  EXPECT_EQ(live->NoSmokingLabel, "noPortableDevices");
  // Switches are reported as numbers, so a true no-smoking switch reads 1.0. The bus is on because
  // its 28 volts lie above the rule's 20. L:DOOR1 and the watched names are absent from the
  // sample, which does no harm since they have no readings.
  EXPECT_EQ(live->Readings,
            (std::vector<ProfileReadingBody>{
                {"seatbelt", "L:SEAT", 1.0, true},
                {"noSmoking", "CABIN NO SMOKING ALERT SWITCH", 1.0, true},
                {"power", "ELECTRICAL MAIN BUS VOLTAGE", 28.0, true},
                // Not a finite number: unknown, so the admin state can still be written.
                {"ifeSwitch", "L:IFE", std::nullopt, std::nullopt}}));

  // Without a profile there is no body, even when a sample is at hand.
  EXPECT_FALSE(AdminParts::Profile(std::nullopt, &sample));
}

// Durations reach the bridge window in whole 100 ns ticks: the clock's nanoseconds are cut to
// ticks where they are measured, and the seconds written are ticks / 10^7, never finer.
TEST(AdminParts, ReplayAndRecorderSecondsAreWholeTicks) {
  using std::chrono::nanoseconds;
  // A long offset checks that single ticks survive beside a large number of seconds.
  constexpr nanoseconds tenHours = std::chrono::hours(10);
  struct Case {
    nanoseconds Span;
    const char* RecorderSeconds;
    const char* PositionSeconds;  ///< null: shorter than one replay tick
  };
  // The remainder below 100 ns is cut, not rounded: 199 ns is one tick and gives 1E-07, and
  // 50,000,199 ns is 500,001 ticks and gives 0.0500001. In the last row 62,599 ns makes 625 ticks,
  // which adds 0.0000625 to 36,000 seconds.
  const Case cases[] = {
      {nanoseconds(0), "0", "0"},
      {nanoseconds(100), "1E-07", nullptr},
      {nanoseconds(199), "1E-07", nullptr},
      {nanoseconds(54'853'055), "0.054853", nullptr},
      {nanoseconds(50'000'199), "0.0500001", "0.0500001"},
      {nanoseconds(200'074'422), "0.2000744", "0.2000744"},
      {tenHours + nanoseconds(62'599), "36000.0000625", "36000.0000625"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Span.count() << " ns");
    aislewing::test::TempDir temp;
    aislewing::test::ManualClock clock;
    // The last frame lies at 100,000,000 ms, or 100,000 seconds. That is well past the ten-hour
    // case, so the position cannot wrap to the start during the test.
    const std::string trace =
        R"({"format":"aislewing-trace","version":1,"source":"mock","sourceName":"Mock",)"
        R"("recordedAt":"2024-06-01T12:00:00+00:00"})"
        "\r\n"
        R"({"rt":0,"f":{"lat":54}})"
        "\r\n"
        R"({"rt":100000000,"f":{"lat":55}})"
        "\r\n";
    const auto path = temp.Write("t.awbtrace.gz", GzipCompress(trace));
    sim::TraceReplaySource replay(path, clock, Logger("Replay"));
    // The recorder is built before the clock moves, so its seconds cover the whole span. It refers
    // to the replay and the clock, which are declared earlier and therefore destroyed later.
    sim::TraceRecorder recorder(temp.Path() / "r.awbtrace.gz", replay, clock);
    // For a zero span the loop is not started, and the position is simply its initial 0. Otherwise
    // the replay runs at its default rate of 1, so the position should equal the time stepped.
    if (c.PositionSeconds != nullptr && c.Span > nanoseconds::zero()) {
      replay.Start();
      sim::test::StepLoop(clock, c.Span);
    } else {
      clock.Advance(c.Span);
    }
    // The file's text form of the number is compared, not a double, so a stray digit beyond the
    // seventh decimal would show.
    EXPECT_EQ(ToJson(*AdminParts::Recorder(&recorder)),
              std::string(R"({"file":"r.awbtrace.gz","frames":0,"seconds":)") +
                  c.RecorderSeconds + "}");
    if (c.PositionSeconds != nullptr) {
      EXPECT_EQ(ToJson(*AdminParts::Replay(&replay)),
                std::string(R"({"file":"t.awbtrace.gz","positionSeconds":)") + c.PositionSeconds +
                    R"(,"durationSeconds":100000})");
    }
    // Stopping the replay first joins its loop thread, so no sample can be raised while the
    // recorder is shutting down.
    replay.Dispose();
    recorder.Dispose();
  }
}

}  // namespace
}  // namespace aislewing::hub::test
