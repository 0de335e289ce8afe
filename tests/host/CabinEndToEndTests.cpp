/*
 * Runs the whole bridge in the test process and talks to it over HTTP and websockets, as the
 * bridge window and a seat would. The fixture writes the packages to disk, prepares the video
 * site's answer, starts the program and then sets the plan, so the tests begin with a flight of a
 * known airline. What a command did is checked in its HTTP answer, in the state pushed to a
 * websocket and in the captured log lines. The commands in the first test build on each other, so
 * their order decides the expected run numbers and log counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "host/TestBridge.hpp"
#include "flight/FlightService.hpp"
#include "sim/FlightPlan.hpp"
#include "support/PackageWriter.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using test::Message;
using test::TestSocket;

constexpr std::string_view Done = R"({"ok":true,"message":null})";
// The inner address is percent-encoded as a query value. Its end, safe1, is the videoId of the
// fixture's package, so the two must change together.
constexpr std::string_view OEmbed =
    "https://www.youtube.com/oembed?format=json&url="
    "https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dsafe1";

std::pair<int, std::string> CabinPost(std::uint16_t port, const std::string& target) {
  const auto answer = test::HttpExchange(port, "POST", target, {}, "");
  return {answer.Status, answer.Body};
}

// The reference points into the message's own tree, so the message must outlive it. A message
// without an object as its body would not get through here.
const JsonObject& CabinMessageBody(const Message& message) {
  return message.Tree.AsObject().Find("body")->AsObject();
}

// Reads messages of `type` until `test` holds for one's body; false when none does in time.
template <typename Test>
bool CabinWaitUntil(TestSocket& socket, const std::string& type, const Test& test) {
  // The deadline is looked at only between messages, so a wait begun just before it can run up to
  // two seconds past the eight.
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = socket.WaitFor(type, 2000ms);
    // Two seconds without a message of this type end the wait early, well before the deadline.
    if (!message) return false;
    if (test(CabinMessageBody(*message))) return true;
  }
  return false;
}

// Adds one for an entry that holds the text, however often it occurs in it.
int Count(const test::LogCapture& log, std::string_view text) {
  int n = 0;
  for (const auto& entry : log.Entries()) n += entry.Message.find(text) != std::string::npos;
  return n;
}

/// The bridge with the mock flight, an airline package with one safety video and a plan that
/// flies that airline; the video site answers through the fake transport.
class CabinEndToEnd : public ::testing::Test {
 protected:
  // The package folders and the prepared answer must be in place before the program starts, while
  // the plan goes in through the running program. A failed start throws, because GoogleTest's
  // fatal assertions cannot be used in a constructor.
  CabinEndToEnd() {
    const auto shipped = bridge.folder.Path() / "shipped";
    aislewing::test::PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(shipped / "core");
    // The airline code ONE ties the three together: the registry entry, the video and the plan set
    // below.
    aislewing::test::PackageWriter("air.one", "airline")
        .Member("homepage", R"("https://one.example/")")
        .Registry("airlines.json", "airlines", R"([{"icao":"ONE","name":"One"}])")
        .Registry("videos.json", "safetyVideos",
                  R"([{"id":"v-one","airline":"ONE","language":"en","provider":"youtube",
                       "videoId":"safe1","embeddable":true,"durationSeconds":240}])")
        .WriteFolder(shipped / "air.one");
    bridge.transport->AnswerUrl(std::string(OEmbed),
                                FakeHttpTransport::Response(200, R"({"title":"Fly safe"})"));
    program.emplace(bridge.Context({"--ShippedPackages", shipped.string()}));
    if (!program->Start()) throw std::runtime_error("the bridge did not start");
    port = program->Endpoints().at(0).Port;
    sim::FlightPlan plan;
    plan.Source = "simbrief";
    plan.OfpId = "1";
    plan.AirlineIcao = "ONE";
    plan.Origin.Icao = "EPGD";
    plan.Destination.Icao = "EHAM";
    program->Flight().SetPlan(plan, "Plan");
  }

  // Members are destroyed in reverse order, so the program ends while the folder and the log
  // capture it works with still exist.
  test::LogCapture log;
  test::BridgeFolder bridge;
  std::optional<Program> program;
  std::uint16_t port = 0;
};

TEST_F(CabinEndToEnd, TheBridgeWindowDrivesAndChecksTheProgrammeThatSeatsPlay) {
  TestSocket window(port, "/ws/admin");
  // Stopping with nothing running is still answered with success, but must not log an end.
  EXPECT_EQ(CabinPost(port, "/api/admin/safety/stop"), std::make_pair(200, std::string(Done)));
  EXPECT_EQ(Count(log, "Safety video ended"), 0) << "nothing runs, nothing ends";

  // The window's check answers once its check has run, after one already running.
  bridge.transport->HoldAnswers();
  // The request does not return until the check has finished, so it needs its own thread while
  // this one holds and releases the site's answer.
  std::jthread checking([&] {
    EXPECT_EQ(CabinPost(port, "/api/admin/safety/check"), std::make_pair(200, std::string(Done)));
  });
  // Waiting for one held request proves that the check has reached the transport before its answer
  // is let go.
  ASSERT_TRUE(bridge.transport->WaitForHeld(1));
  bridge.transport->ReleaseAnswers();
  checking.join();
  EXPECT_TRUE(CabinWaitUntil(window, "admin-state", [](const JsonObject& body) {
    const auto& checks = body.Find("safety")->AsObject().Find("checks")->AsArray();
    if (checks.size() != 1) return false;
    const auto& check = checks[0].AsObject();
    // The type is tested first, so a state whose check has no text as status yet is passed over
    // and the wait goes on.
    return check.Find("status")->IsString() && check.Find("status")->AsString() == "ok" &&
           check.Find("title")->AsString() == "Fly safe" &&
           check.Find("package")->AsString() == "air.one";
  }));

  // A departure starts the programme on every seat.
  TestSocket seat(port, "/ws");
  ASSERT_TRUE(seat.WaitFor("pos", 5000ms)) << "the mock's first sample";
  EXPECT_EQ(CabinPost(port, "/api/admin/flight/departure").first, 200);
  EXPECT_TRUE(CabinWaitUntil(seat, "state", [](const JsonObject& body) {
    const auto& safety = body.Find("safety")->AsObject();
    return safety.Find("state")->AsString() == "running" &&
           safety.Find("run")->NumberText() == "1" &&
           safety.Find("default")->AsObject().Find("video")->AsObject().Find("title")->AsString() ==
               "Fly safe";
  }));
  EXPECT_EQ(Count(log, "Safety video started (departure trigger, manual)"), 1);

  // Two starts from the window: the run number rises by two.
  EXPECT_EQ(CabinPost(port, "/api/admin/safety/start"), std::make_pair(200, std::string(Done)));
  EXPECT_EQ(CabinPost(port, "/api/admin/safety/start"), std::make_pair(200, std::string(Done)));
  // The departure made run 1 and the two starts make 2 and 3; a state still showing run 2 is
  // skipped.
  EXPECT_TRUE(CabinWaitUntil(seat, "state", [](const JsonObject& body) {
    return body.Find("safety")->AsObject().Find("run")->NumberText() == "3";
  }));
  EXPECT_EQ(CabinPost(port, "/api/admin/safety/stop").first, 200);
  // One end is logged for the two stops of this test, since the first found nothing running.
  EXPECT_EQ(Count(log, "Safety video ended (ended from the bridge window)"), 1);
}

TEST_F(CabinEndToEnd, CreditsNameTheLoadedPackagesAndTheSoftware) {
  const auto answer = test::HttpGet(port, "/api/credits");
  ASSERT_EQ(answer.Status, 200);
  const auto body = JsonReader::Parse(answer.Body);
  std::string ids;
  for (const auto& group : body.AsObject().Find("groups")->AsArray()) {
    ids += group.AsObject().Find("id")->AsString() + " ";
  }
  // Joining the ids compares the groups' number and order in one step; the trailing space comes
  // from the loop.
  EXPECT_EQ(ids, "map places packages software ");
  // The package states no licence, so the text says so, and the link is the homepage the fixture
  // gave.
  EXPECT_NE(answer.Body.find(R"({"name":"air.one 1.0.0","detail":null,"licence":"Licence not )"
                             R"(stated","url":"https://one.example/"})"),
            std::string::npos)
      << answer.Body;
}

}  // namespace
}  // namespace aislewing::host
