/*
 * Drives AirportLayoutService through a hub, flight service and settings store, with a scripted
 * simulator, a hand-moved clock and a temporary folder beneath them. A plan names two airports;
 * for each the service can take a layout from its cache file or ask the connected simulator, and
 * it saves what the simulator answers. The tests read the outcome through State, Layout, the log
 * and the cache folder. The first test runs against the simulator, the second without it, on files
 * written beforehand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/HttpClient.hpp"
#include "flight/SimBriefClient.hpp"
#include "ife/AirportLayoutService.hpp"
#include "sim/FakeSim.hpp"
#include "sim/SimTestSupport.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

using namespace std::chrono_literals;
using sim::test::FakeSim;

sim::FlightPlan Plan(const std::string& origin, const std::string& destination) {
  sim::FlightPlan plan;
  plan.Source = "simbrief";
  plan.Origin.Icao = origin;
  plan.Destination.Icao = destination;
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>();
  return plan;
}

/// A facility answer: the airport record, one runway, two taxi points, a path and a stand.
std::string Facilities(const std::string& icao) {
  return R"(")" + icao + R"(": [
      {"type": 0, "values": {"LATITUDE": 54.38, "LONGITUDE": 18.47, "ALTITUDE": 150,
                             "N_RUNWAYS": 1, "N_TAXI_POINTS": 2, "N_TAXI_PARKINGS": 1,
                             "N_TAXI_PATHS": 1}},
      {"type": 1, "values": {"LATITUDE": 54.38, "LONGITUDE": 18.47, "HEADING": 290,
                             "LENGTH": 2800, "WIDTH": 45, "PRIMARY_NUMBER": 29,
                             "SECONDARY_NUMBER": 11}},
      {"type": 14, "values": {"BIAS_X": 0, "BIAS_Z": 0}},
      {"type": 14, "values": {"BIAS_X": 120, "BIAS_Z": 40}},
      {"type": 16, "values": {"TYPE": 1, "WIDTH": 23, "START": 0, "END": 1}},
      {"type": 15, "values": {"TYPE": 8, "NAME": 12, "NUMBER": 5, "RADIUS": 30}},
      {"type": 17, "values": {"NAME": " A "}}])";
}

class AirportLayoutServiceTest : public ::testing::Test {
 protected:
  // Dispose runs here, before any member is destroyed, so the service has to be dropped by hand
  // first; otherwise it would outlive the disposal of the hub it was built on.
  ~AirportLayoutServiceTest() override {
    service_.reset();
    simHub_.Dispose();
  }

  void StartService() {
    // 41 is the starting version, so the first published state carries 42.
    service_ = std::make_unique<AirportLayoutService>(simHub_, flight_, settings_, clock_, 41,
                                                      log_.MakeLogger("Airports"));
    service_->Start();
  }

  /// Switches the hub to the SimConnect source over the stand-in, and waits until it is open.
  void UseMsfs(const std::string& script) {
    // The script goes in before the switch, so that it is in place by the time the hub's new
    // source makes a client.
    FakeSim::Play(script);
    simHub_.UseMsfs([](const sim::SimAircraft*) { return std::vector<std::string>{}; },
                    [](const sim::SimAircraft*) { return 1; });
    Settle();
  }

  // Waits for a sleeper on the clock, lets FakeSim go idle, then waits for a sleeper again, as the
  // idle step may have set off more work. A failed ASSERT leaves only this function; the calling
  // test runs on.
  void Settle() {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    FakeSim::Idle();
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  std::filesystem::path CacheFile(const std::string& code) {
    return settings_.DataDir() / "airports" / (code + ".json");
  }
  void WriteCache(const std::string& code, const std::string& text) {
    std::filesystem::create_directories(CacheFile(code).parent_path());
    std::ofstream(CacheFile(code), std::ios::binary) << text;
  }

  // Members are built in this order and handed to later ones: clock_, temp_ and log_ go into
  // simHub_, and simHub_, simBrief_ and settings_ into flight_. Moving one below its user would
  // pass on an object not yet built.
  sim::test::ManualClock clock_;
  aislewing::test::TempDir temp_;
  aislewing::test::CapturedLog log_;
  std::shared_ptr<aislewing::test::FakeHttpTransport> transport_ =
      std::make_shared<aislewing::test::FakeHttpTransport>();
  flight::SimBriefClient simBrief_{HttpClient(transport_, "1.2.3"), "https://simbrief.test"};
  flight::BridgeSettingsStore settings_{temp_.Path() / "data", log_.MakeLogger("Settings")};
  sim::SimHub simHub_{temp_.Path() / "traces", clock_, log_.MakeLogger("SimHub"),
                      [this](sim::SimHub::WatchedLVarsFunction watched,
                             sim::SimHub::DoorCountFunction doors, Logger logger) {
                        return std::make_shared<sim::MsfsSimSource>(
                            std::move(watched), std::move(doors), std::move(logger), clock_, [] {
                              return std::shared_ptr<sim::SimConnectClient>(
                                  FakeSim::NewClient(Logger("Test")));
                            });
                      }};
  flight::FlightService flight_{simHub_, simBrief_, settings_, {}, clock_,
                                log_.MakeLogger("Flight")};
  std::unique_ptr<AirportLayoutService> service_;
};

TEST_F(AirportLayoutServiceTest, BuildsAndSavesTheSimulatorsLayoutsOncePerClient) {
  StartService();
  flight_.SetPlan(Plan("EPGD", "epgd"), "test");  // the same airport, asked once
  // The plan is set before the simulator connects, so the request has to follow from the
  // connection, not from the plan change.
  UseMsfs(R"({"facilities": {)" + Facilities("EPGD") + R"(}})");
  EXPECT_TRUE(log_.Contains("Asking the sim for EPGD's layout"));
  EXPECT_TRUE(log_.Contains(
      "EPGD: 1/1 runways, 2/2 taxi points, 1/1 stands, 1/1 taxi paths"));
  const auto layout = service_->Layout("epgd");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->Runways.at(0).Name, "29/11");
  EXPECT_EQ(layout->Stands.at(0).Name, "A5");
  EXPECT_EQ(layout->Stands.at(0).Kind, "gate");
  const auto state = service_->State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version, 42);
  EXPECT_EQ(state->Layouts, std::vector<std::string>{"EPGD"});
  ASSERT_TRUE(std::filesystem::exists(CacheFile("EPGD")));
  // Checks that a layout survives writing and reading; the file on disk is only tested for
  // existence.
  EXPECT_EQ(AirportLayoutService::ParseCached(ToJson(*layout), "EPGD"), *layout);

  // Another plan asks for the new airport only; back to EPGD asks nothing while the client stays.
  flight_.SetPlan(Plan("ESSA", "EPGD"), "test");
  FakeSim::Idle();
  EXPECT_TRUE(log_.Contains("Asking the sim for ESSA's layout"));
  EXPECT_TRUE(log_.Contains("The sim has no layout for ESSA"));
  EXPECT_FALSE(std::filesystem::exists(CacheFile("ESSA")));
  int asked = 0;
  // The comparison adds 1 for each exact match; Contains could not tell one request from two.
  for (const auto& message : log_.Messages()) asked += message == "Asking the sim for EPGD's layout";
  EXPECT_EQ(asked, 1);

  // Request ids keep rising over a new connection: the stand-in answers them by their ids.
  simHub_.UseMock();
  EXPECT_EQ(service_->Layout("EPGD"), layout);
  // The first client had no layout for ESSA, so this also shows that a new client is asked again.
  UseMsfs(R"({"facilities": {)" + Facilities("ESSA") + R"(}})");
  EXPECT_TRUE(log_.Contains("ESSA: 1/1 runways"));
  EXPECT_TRUE(service_->Layout("ESSA"));
  // The code becomes part of a file name, so one that could lead out of the airports folder finds
  // no layout.
  EXPECT_FALSE(service_->Layout("../X"));
}

TEST_F(AirportLayoutServiceTest, ServesCachedLayoutsUnderTheMockAndRefusesBadFiles) {
  AirportLayoutBody cached;
  cached.Icao = "EHAM";
  cached.Lat = 52.3;
  WriteCache("EHAM", ToJson(cached));
  StartService();
  // A cache file alone publishes nothing; its layout appears once a plan names the airport. EPGD
  // has no file and no simulator to ask, so only EHAM is listed below.
  EXPECT_EQ(service_->State(), std::nullopt);
  flight_.SetPlan(Plan("EPGD", "EHAM"), "test");
  const auto state = service_->State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Layouts, std::vector<std::string>{"EHAM"});
  EXPECT_EQ(state->Version, 42);
  ASSERT_TRUE(service_->Layout("eham"));
  EXPECT_EQ(service_->Layout("eham")->Lat, 52.3);

  struct Case {
    const char* What;
    std::string Text;
    bool Reads;
  };
  // Left open after a comma so that a case can append the member under test.
  const std::string head = R"({"icao":"EPGD","lon":1,)";
  // Reading is lenient about letter case, unknown or absent members and a number in quotes, but a
  // null number, another airport's icao or a point that isn't two numbers throws.
  const std::vector<Case> cases = {
      {"lat as a string", head + R"("lat":"54.5"})", true},
      {"capitalised names and an extra member", R"({"ICAO":"EPGD","LAT":54.5,"Extra":[1]})", true},
      {"lat null", head + R"("lat":null})", false},
      {"another airport's layout", R"({"icao":"EHAM","lat":1})", false},
      {"a point of three numbers", head + R"("taxiways":[[[1,2,3]]]})", false},
      {"a point that is not a number", head + R"("centreLines":[[["x",2]]]})", false},
      {"comments", "// x\n" + head + "}", false},
  };
  for (const auto& c : cases) {
    if (c.Reads) {
      EXPECT_EQ(AirportLayoutService::ParseCached(c.Text, "EPGD")->Lat, 54.5) << c.What;
    } else {
      EXPECT_THROW(AirportLayoutService::ParseCached(c.Text, "EPGD"), JsonError) << c.What;
    }
  }
  EXPECT_EQ(AirportLayoutService::ParseCached("null", "EPGD"), std::nullopt);

  // A file over the cap, and one of another airport, are logged and ignored.
  WriteCache("EPGD", std::string(AirportLayoutService::MaxCacheFileBytes + 1, ' '));
  WriteCache("ESSA", R"({"icao":"EHAM"})");
  flight_.SetPlan(Plan("EPGD", "ESSA"), "test");
  EXPECT_FALSE(service_->Layout("EPGD"));
  EXPECT_FALSE(service_->Layout("ESSA"));
  EXPECT_TRUE(log_.Contains("Can't read " + CacheFile("EPGD").string()));
  EXPECT_TRUE(log_.Contains("Can't read " + CacheFile("ESSA").string()));
  // A path, a space, five letters and two letters are refused; three letters or digits pass and
  // come out in capitals.
  for (const char* code : {"../X", "EP GD", "EPGDX", "EP"}) {
    EXPECT_EQ(AirportLayoutService::NormalizeCode(code), std::nullopt) << code;
  }
  EXPECT_EQ(AirportLayoutService::NormalizeCode("k1a"), "K1A");
}

}  // namespace
}  // namespace aislewing::ife
