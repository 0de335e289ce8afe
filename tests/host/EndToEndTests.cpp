/*
 * Runs the whole bridge inside the test process and talks to it as clients do, over real
 * websockets and HTTP requests to the port it listens on. The fixture starts the program and notes
 * its port. Each test then opens sockets, reads the message a new connection gets first, and waits
 * for later messages by type. The checks cover the pace of positions, the hello exchange between
 * seats, the admin socket, the redirect to the window page, and shutdown. Waits are bounded by
 * timeouts, so timing checks use wide margins rather than exact values.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/DateTimeOffset.hpp"
#include "host/TestBridge.hpp"
#include "hub/ClientHub.hpp"
#include "hub/ProtocolInfo.hpp"
#include "sim/MockSimSource.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using test::Message;
using test::TestSocket;

// Reads the "sent" stamp as UTC ticks of 100 ns, so two messages can be subtracted. The message
// must carry a string "sent"; a text that doesn't parse fails the test but doesn't end it.
std::int64_t SentTicks(const Message& message) {
  DateTimeOffset sent;
  EXPECT_TRUE(DateTimeOffset::TryParseWire(message.Tree.AsObject().Find("sent")->AsString(), sent));
  return sent.UtcTicks();
}

// The result points into the message's own tree, so the message must outlive it.
const JsonValue& Body(const Message& message) {
  return *message.Tree.AsObject().Find("body");
}

/// The bridge with the mock flight, serving on 127.0.0.1 for the length of one test.
class EndToEnd : public ::testing::Test {
 protected:
  // A constructor can't use the ASSERT macros, which return from the function, so a failed start
  // throws instead. The port is known only after Start.
  EndToEnd() : program(bridge.Context()) {
    if (!program.Start()) throw std::runtime_error("the bridge did not start");
    port = program.Endpoints().at(0).Port;
  }

  // Declaration order matters: the program is built from the folder's context, so the folder must
  // come first and is destroyed last.
  test::BridgeFolder bridge;
  Program program;
  std::uint16_t port = 0;
};

TEST_F(EndToEnd, SeatGetsSnapshotFirstThenPositionsAtTheTick) {
  TestSocket seat(port, "/ws");
  const auto first = seat.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "snapshot");
  EXPECT_TRUE(Body(*first).AsObject().Find("bridge") != nullptr);

  // Ten positions in a row come from ten ticks of the 100 ms publisher, not from one burst.
  std::vector<std::int64_t> sent;
  std::vector<std::string> seen;
  while (sent.size() < 10) {
    const auto pos = seat.WaitFor("pos", 1500ms, &seen);
    ASSERT_TRUE(pos) << "after " << sent.size() << " positions";
    EXPECT_TRUE(Body(*pos).AsObject().Find("lat") != nullptr) << pos->Text;
    sent.push_back(SentTicks(*pos));
  }
  // 10'000 ticks make one millisecond. Ten positions span nine gaps, about 900 ms at the 100 ms
  // pace; a single burst would fall under 500, and 3000 leaves room for a slow machine.
  const auto spanMs = (sent.back() - sent.front()) / 10'000;
  EXPECT_GE(spanMs, 500);
  EXPECT_LE(spanMs, 3000);
  // The light state comes once a second.
  EXPECT_TRUE(seat.WaitFor("state", 2000ms));
}

TEST_F(EndToEnd, FlightEventsAndStateFollowTheMockFlight) {
  TestSocket seat(port, "/ws");
  ASSERT_EQ(seat.Next()->Type, "snapshot");
  // The cast gives null if the current source is another kind, and the assertion then ends the
  // test before the pointer is used.
  auto mock = std::dynamic_pointer_cast<sim::MockSimSource>(program.SimHub().Current());
  ASSERT_TRUE(mock);
  mock->SetRate(128);
  mock->Jump(sim::MockStep::Pushback);
  const auto event = seat.WaitFor("event", 3000ms);
  ASSERT_TRUE(event);
  EXPECT_TRUE(Body(*event).AsObject().Find("kind") != nullptr) << event->Text;
  EXPECT_TRUE(seat.WaitFor("state", 2000ms));
}

TEST_F(EndToEnd, HelloGetsWelcomeAndSeatsTellWhoSitsWhere) {
  TestSocket first(port, "/ws");
  TestSocket second(port, "/ws");
  ASSERT_EQ(first.Next()->Type, "snapshot");
  ASSERT_EQ(second.Next()->Type, "snapshot");

  // The padded lower-case seat comes back as "12A" in the welcome: it is trimmed and upper-cased
  // before it is stored or echoed.
  first.Send(R"({"v":1,"type":"hello","body":{"deviceId":"dev-a","seat":" 12a "}})");
  const auto welcome = first.WaitFor("welcome");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(Body(*welcome).AsObject().Find("seat")->AsObject().Find("seat")->AsString(), "12A");

  second.Send(R"({"v":1,"type":"hello","body":{"deviceId":"dev-b","seat":"14C"}})");
  ASSERT_TRUE(second.WaitFor("welcome"));
  // The first seat learns that 14C is taken (an empty list may come first).
  std::optional<Message> seats;
  // Each pass asserts that a message came, so a missing list ends the test instead of looping on.
  do {
    seats = first.WaitFor("seats");
    ASSERT_TRUE(seats);
  } while (seats->Text.find("\"taken\":[]") != std::string::npos);
  EXPECT_NE(seats->Text.find("\"seat\":\"14C\""), std::string::npos) << seats->Text;

  const auto health = test::HttpGet(port, "/api/health");
  EXPECT_NE(health.Body.find("\"clients\":2"), std::string::npos) << health.Body;
}

TEST_F(EndToEnd, BridgeWindowGetsAdminStateAndIsNoSeat) {
  TestSocket window(port, "/ws/admin");
  const auto first = window.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "admin-state");
  // Twice a second while the window is open.
  EXPECT_TRUE(window.WaitFor("admin-state", 2000ms));

  // The admin socket is still open here, yet the expected text has "clients":0, because only seats
  // are counted. The body is compared whole, so the order of its fields counts too.
  const auto health = test::HttpGet(port, "/api/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.Body, R"({"status":"ok","protocolVersion":1,"bridgeVersion":")" +
                             hub::ProtocolInfo::BridgeVersion() +
                             R"(","clients":0,"clientRoot":false})");
  // A plain GET without the websocket handshake is answered 400 on this route.
  EXPECT_EQ(test::HttpGet(port, "/ws").Status, 400);
}

TEST_F(EndToEnd, StopEndsEverySocket) {
  TestSocket seat(port, "/ws");
  TestSocket window(port, "/ws/admin");
  // Reading one message from each socket proves that both connections are up before Stop runs.
  ASSERT_TRUE(seat.Next());
  ASSERT_TRUE(window.Next());
  const auto before = std::chrono::steady_clock::now();
  program.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, Program::StopBudget);
  EXPECT_FALSE(seat.WaitFor("never", 3000ms));
  EXPECT_FALSE(window.WaitFor("never", 3000ms));
  EXPECT_EQ(program.Clients().SeatClientCount(), 0);
}

TEST_F(EndToEnd, BridgeAddressRedirectsToTheBridgeWindowPage) {
  // The raw text fixes the whole answer, header order included. Location holds only a path, so the
  // browser stays on the host and port it used.
  EXPECT_EQ(test::HttpExchange(port, "GET", "/bridge").Raw,
            "HTTP/1.1 302 Found\r\nLocation: /bridge.html\r\nContent-Length: 0\r\n\r\n");
  // The route answers GET only: a HEAD request is not a GET.
  for (const char* method : {"HEAD", "POST"}) {
    const auto other = test::HttpExchange(port, method, "/bridge");
    EXPECT_EQ(other.Status, 405) << method;
    EXPECT_EQ(other.Header("Allow"), "GET") << method;
  }
}

}  // namespace
}  // namespace aislewing::host
