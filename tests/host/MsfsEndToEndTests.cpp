/*
 * Runs a whole bridge against a scripted simulator and checks what its clients receive over real
 * sockets. The script supplies the variables and airport records, the test sets the flight plan by
 * hand, and the seat socket, the admin socket and the HTTP route each show part of the result. The
 * layout is looked for only after the plan has named its airport as the origin.
 */
#include <gtest/gtest.h>

#include <memory>

#include "flight/FlightService.hpp"
#include "host/TestBridge.hpp"
#include "platform/DlSimConnectLibrary.hpp"
#include "platform/WakeEvent.hpp"
#include "sim/FakeSim.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using test::TestSocket;

/// The bridge started with StartSource=msfs over the stand-in simulator library, which plays a
/// flight on the wall clock.
TEST(MsfsEndToEnd, SeatsWatchTheSimulatorsFlightThroughTheWholeSimConnectPath) {
  // All variables are set at 0 ms and none changes later, so the checks can look for fixed values
  // however long the bridge takes to connect.
  sim::test::FakeSim::PlayLive(R"({"frameMs": 50, "open": {"name": "SunRise"},
      "variables": [{"atMs": 0, "set": {"PLANE LATITUDE": 47.45, "PLANE LONGITUDE": -122.3,
        "PLANE ALTITUDE": 400, "ZULU TIME": 43200, "ZULU DAY OF YEAR": 150, "ZULU YEAR": 2024,
        "SIMULATION RATE": 1, "SIM ON GROUND": 1, "CAMERA STATE": 2, "TITLE": "Kite",
        "ATC MODEL": "C172", "NUMBER OF ENGINES": 1}}],
      "facilities": {"KSEA": [
        {"type": 0, "values": {"LATITUDE": 47.45, "LONGITUDE": -122.31, "ALTITUDE": 130,
                               "N_RUNWAYS": 1}},
        {"type": 1, "values": {"LATITUDE": 47.45, "LONGITUDE": -122.31, "HEADING": 180,
                               "LENGTH": 3000, "WIDTH": 45, "PRIMARY_NUMBER": 16,
                               "PRIMARY_DESIGNATOR": 1, "SECONDARY_NUMBER": 34,
                               "SECONDARY_DESIGNATOR": 2}}]}})");
  test::BridgeFolder bridge;
  auto context = bridge.Context({"--StartSource", "msfs"});
  context.Desktop.SimConnect = sim::test::FakeSim::Library();
  context.Desktop.WakeEvents = [] { return std::make_shared<platform::WakeEvent>(); };
  Program program(std::move(context));
  ASSERT_TRUE(program.Start());
  const auto port = program.Endpoints().at(0).Port;

  sim::FlightPlan plan;
  plan.Source = "simbrief";
  plan.Origin.Icao = "KSEA";
  plan.Destination.Icao = "KPDX";
  // An empty list, not a null pointer: the plan has a route without entries.
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>();
  program.Flight().SetPlan(plan, "test");

  TestSocket seat(port, "/ws");
  ASSERT_EQ(seat.Next()->Type, "snapshot");
  const auto pos = seat.WaitFor("pos", 5000ms);
  ASSERT_TRUE(pos);
  EXPECT_NE(pos->Text.find("\"lat\":47.45"), std::string::npos) << pos->Text;

  TestSocket window(port, "/ws/admin");
  std::optional<test::Message> state;
  // States sent before the aircraft title is known are passed over. The 3 s limit holds for each
  // wait, and the ASSERT ends the test when no further state comes.
  do {
    state = window.WaitFor("admin-state", 3000ms);
    ASSERT_TRUE(state);
  } while (state->Text.find("\"title\":\"Kite\"") == std::string::npos);
  EXPECT_NE(state->Text.find("\"sourceName\":\"MSFS 2024\""), std::string::npos) << state->Text;

  // The simulator's layout of the origin: listed in the seats' state and served by the route.
  std::optional<test::Message> seatState;
  do {
    seatState = seat.WaitFor("state", 3000ms);
    ASSERT_TRUE(seatState);
  } while (seatState->Text.find("\"layouts\":[\"KSEA\"]") == std::string::npos);
  // Asked in lower case although the state lists KSEA. The name 16L/34R comes from the scripted
  // runway: numbers 16 and 34, with designators 1 and 2 giving L and R.
  const auto layout = test::HttpGet(port, "/api/airports/ksea");
  EXPECT_EQ(layout.Status, 200);
  EXPECT_NE(layout.Body.find("\"name\":\"16L/34R\""), std::string::npos) << layout.Body;
  // The plan's destination has no facility records in the script, so there is no layout to serve.
  const auto missing = test::HttpGet(port, "/api/airports/KPDX");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "");
  program.Stop();
}

}  // namespace
}  // namespace aislewing::host
