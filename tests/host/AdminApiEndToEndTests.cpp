/*
 * Runs a whole bridge inside the test and drives it over HTTP and WebSockets on 127.0.0.1. A POST
 * to the admin API asks for a change, and the effect is then looked for in the messages on a seat
 * socket (/ws) or the admin socket (/ws/admin). Answers and messages travel on separate
 * connections, and states built before a change may still be queued. The tests therefore read on
 * until the expected state appears and don't judge the first one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "host/TestBridge.hpp"
#include "hub/ProtocolInfo.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using test::Message;
using test::TestSocket;

/// One POST with a JSON body (none: no body) to the bridge on 127.0.0.1: status and body.
std::pair<int, std::string> Post(std::uint16_t port, const std::string& target,
                                 std::optional<std::string> body = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a body no content type is sent, and the exchange gets an empty string.
  if (body) headers.emplace_back("Content-Type", "application/json");
  const auto answer = test::HttpExchange(port, "POST", target, headers, body ? body : "");
  return {answer.Status, answer.Body};
}

// The result points into the message's tree, so the message must outlive it; don't pass a
// temporary.
const JsonObject& AdminBody(const Message& message) {
  return message.Tree.AsObject().Find("body")->AsObject();
}

/// Reads state messages until one shows the source `kind`; false when none does in time.
bool WaitForSource(TestSocket& seat, const std::string& kind) {
  // Limits the whole wait, while each read has its own limit of 1.5 s. A silent gap of that length
  // ends the wait early with false.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = seat.Next(1500ms);
    if (!message) return false;
    // Messages of other types are read and dropped, so a later WaitFor on the same socket won't
    // see them.
    if (message->Type != "state" && message->Type != "snapshot") continue;
    if (AdminBody(*message).Find("sim")->AsObject().Find("source")->AsString() == kind) return true;
  }
  return false;
}

/// The bridge with the mock flight on 127.0.0.1, driven through the admin API as the bridge
/// window drives it.
class AdminApiEndToEnd : public ::testing::Test {
 protected:
  // Program is built from the folder's context, so bridge must be declared first. Destruction runs
  // in reverse, which ends the program while its folder still exists.
  AdminApiEndToEnd() : program(bridge.Context()) {
    // GoogleTest's ASSERT macros can't be used in a constructor, so a failed start throws. The
    // port is read only after the start.
    if (!program.Start()) throw std::runtime_error("the bridge did not start");
    port = program.Endpoints().at(0).Port;
  }

  test::BridgeFolder bridge;
  Program program;
  std::uint16_t port = 0;
};

TEST_F(AdminApiEndToEnd, SourcesSwitchAndATraceRecordsAndReplaysWhileASeatWatches) {
  TestSocket seat(port, "/ws");
  // The snapshot arrives unasked, before the seat has said hello.
  ASSERT_EQ(seat.Next()->Type, "snapshot");
  seat.Send(R"({"v":1,"type":"hello","body":{"deviceId":"dev-a","seat":"3C"}})");
  ASSERT_TRUE(seat.WaitFor("welcome"));
  TestSocket window(port, "/ws/admin");

  auto answer = Post(port, "/api/admin/source", R"({"kind":"mock"})");
  // HTTP answers write letters beyond ASCII as themselves.
  EXPECT_EQ(answer.first, 200);
  EXPECT_EQ(answer.second, R"({"ok":true,"message":"Mock flight EPGD → EHAM"})");
  EXPECT_TRUE(WaitForSource(seat, "mock"));

  // Record the mock flight until the bridge window sees frames written.
  answer = Post(port, "/api/admin/recording/start");
  ASSERT_EQ(answer.first, 200) << answer.second;
  bool recorded = false;
  // Reads at most 20 states, each awaited for up to 2 s, so a recorder that never writes fails the
  // test instead of hanging it.
  for (int i = 0; i < 20 && !recorded; ++i) {
    const auto state = window.WaitFor("admin-state", 2000ms);
    ASSERT_TRUE(state);
    const auto& body = AdminBody(*state);
    // A state built while the switch to the mock flight was under way may still be queued.
    if (body.Find("mock")->IsNull()) continue;
    EXPECT_EQ(body.Find("mock")->AsObject().Find("steps")->AsArray().size(), 14U);
    const auto* recorder = body.Find("recorder");
    // The count is compared as text. Ruling out "0" and "1" means that at least two frames have
    // been written before the recording is stopped.
    recorded = !recorder->IsNull() && recorder->AsObject().Find("frames")->NumberText() != "0" &&
               recorder->AsObject().Find("frames")->NumberText() != "1";
  }
  ASSERT_TRUE(recorded);
  EXPECT_EQ(Post(port, "/api/admin/recording/stop").first, 200);

  const auto traces = test::HttpGet(port, "/api/admin/traces");
  ASSERT_EQ(traces.Status, 200);
  // The copy made by auto is needed, since the parsed tree is a temporary that is gone after this
  // statement.
  const auto list = JsonReader::Parse(traces.Body).AsArray();
  ASSERT_EQ(list.size(), 1U) << traces.Body;
  const std::string file = list[0].AsObject().Find("file")->AsString();

  // The name comes from the trace list, so the replay opens exactly what was just recorded.
  answer = Post(port, "/api/admin/source", R"({"kind":"replay","file":")" + file + "\"}");
  EXPECT_EQ(answer.first, 200) << answer.second;
  EXPECT_NE(answer.second.find("Replay " + file), std::string::npos) << answer.second;
  EXPECT_TRUE(WaitForSource(seat, "replay"));
  // A state published while the switch was under way may still show no replay.
  std::string replayed;
  for (int i = 0; i < 20 && replayed.empty(); ++i) {
    const auto replaying = window.WaitFor("admin-state", 2000ms);
    ASSERT_TRUE(replaying);
    const auto* replay = AdminBody(*replaying).Find("replay");
    if (!replay->IsNull()) replayed = replay->AsObject().Find("file")->AsString();
  }
  EXPECT_EQ(replayed, file);

  answer = Post(port, "/api/admin/source", R"({"kind":"none"})");
  EXPECT_EQ(answer, std::make_pair(200, std::string(R"({"ok":true,"message":null})")));
  EXPECT_TRUE(WaitForSource(seat, "none"));

  EXPECT_EQ(Post(port, "/api/admin/source", R"({"kind":"mock"})").first, 200);
  EXPECT_TRUE(WaitForSource(seat, "mock"));
  // The seat stayed connected through every switch.
  EXPECT_EQ(program.Clients().SeatClientCount(), 1);
}

TEST_F(AdminApiEndToEnd, TwoDevicesCannotHoldOneSeat) {
  TestSocket first(port, "/ws");
  TestSocket second(port, "/ws");
  ASSERT_TRUE(first.Next());
  ASSERT_TRUE(second.Next());
  first.Send(R"({"v":1,"type":"hello","body":{"deviceId":"dev-a"}})");
  second.Send(R"({"v":1,"type":"hello","body":{"deviceId":"dev-b"}})");
  // Both welcomes must be in before the first POST: the admin routes address a device by the id
  // from its hello, and an unknown id gets a 404.
  ASSERT_TRUE(first.WaitFor("welcome"));
  ASSERT_TRUE(second.WaitFor("welcome"));

  EXPECT_EQ(Post(port, "/api/admin/clients/dev-a/assign", R"({"seat":"12a"})"),
            std::make_pair(200, std::string(R"({"ok":true,"message":null})")));
  // The assignment isn't just stored: the device itself is told through a command.
  const auto command = first.WaitFor("command");
  ASSERT_TRUE(command);
  EXPECT_EQ(AdminBody(*command).Find("action")->AsString(), "assign");

  // " 12A " and "12a" are the same seat, since blanks and case don't count. The refusal names the
  // seat in its tidied form.
  EXPECT_EQ(Post(port, "/api/admin/clients/dev-b/assign", R"({"seat":" 12A "})"),
            std::make_pair(409, std::string(R"({"ok":false,"message":"Seat 12A is taken"})")));
  EXPECT_EQ(Post(port, "/api/admin/clients/dev-z/reload"),
            std::make_pair(404, std::string(R"({"ok":false,"message":"Unknown device"})")));
}

TEST_F(AdminApiEndToEnd, UpdateRoutesAnswerOffWithoutAChannel) {
  // Compared as exact text, so the order of the members matters too. The version is taken from
  // ProtocolInfo, so a new release doesn't break the test.
  const std::string off =
      R"({"state":"off","version":")" + hub::ProtocolInfo::BridgeVersion() +
      R"(","next":null,"notes":null,"size":null,"downloaded":null,"waiting":false,)"
      R"("checked":null,"problem":null,"notInstalled":null,"interrupts":null,"updated":null})";
  const auto state = test::HttpGet(port, "/api/admin/update");
  EXPECT_EQ(state.Status, 200);
  EXPECT_EQ(state.Body, off);
  // Without a channel these actions are no errors: each answers 200 with the unchanged off state.
  for (const std::string route : {"check", "install", "dismiss"}) {
    EXPECT_EQ(Post(port, "/api/admin/update/" + route), std::make_pair(200, off)) << route;
  }
}

}  // namespace
}  // namespace aislewing::host
