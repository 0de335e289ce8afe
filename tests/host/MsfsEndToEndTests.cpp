#include <gtest/gtest.h>

#include <memory>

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
  sim::test::FakeSim::PlayLive(R"({"frameMs": 50, "open": {"name": "SunRise"},
      "variables": [{"atMs": 0, "set": {"PLANE LATITUDE": 47.45, "PLANE LONGITUDE": -122.3,
        "PLANE ALTITUDE": 400, "ZULU TIME": 43200, "ZULU DAY OF YEAR": 150, "ZULU YEAR": 2024,
        "SIMULATION RATE": 1, "SIM ON GROUND": 1, "CAMERA STATE": 2, "TITLE": "Kite",
        "ATC MODEL": "C172", "NUMBER OF ENGINES": 1}}]})");
  test::BridgeFolder bridge;
  auto context = bridge.Context({"--StartSource", "msfs"});
  context.Desktop.SimConnect = sim::test::FakeSim::Library();
  context.Desktop.WakeEvents = [] { return std::make_shared<platform::WakeEvent>(); };
  Program program(std::move(context));
  ASSERT_TRUE(program.Start());
  const auto port = program.Endpoints().at(0).Port;

  TestSocket seat(port, "/ws");
  ASSERT_EQ(seat.Next()->Type, "snapshot");
  const auto pos = seat.WaitFor("pos", 5000ms);
  ASSERT_TRUE(pos);
  EXPECT_NE(pos->Text.find("\"lat\":47.45"), std::string::npos) << pos->Text;

  TestSocket window(port, "/ws/admin");
  std::optional<test::Message> state;
  do {
    state = window.WaitFor("admin-state", 3000ms);
    ASSERT_TRUE(state);
  } while (state->Text.find("\"title\":\"Kite\"") == std::string::npos);
  EXPECT_NE(state->Text.find("\"sourceName\":\"MSFS 2024\""), std::string::npos) << state->Text;
  program.Stop();
}

}  // namespace
}  // namespace aislewing::host
