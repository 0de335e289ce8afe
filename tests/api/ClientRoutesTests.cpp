/*
 * Drives the admin commands for one device (assign, reload, bench, disconnect) through matching,
 * binding and handling, against a hub that test devices have joined. Each test posts a command and
 * then reads back both sides: the HTTP answer, and either the hub's entries or the messages sent
 * to the device's socket. State builds up within a test, so the order of the commands matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CoreRoutesFixture.hpp"

namespace aislewing::api::test {
namespace {

using hub::test::Decode;

class ClientRoutesTest : public CoreRoutesFixture {};

TEST_F(ClientRoutesTest, AssignAnswersDoneNotFoundOrConflict) {
  auto a = Join("dev-a", R"("seat":"1A")");
  auto b = Join("dev-b", R"("seat":"2B")");
  auto portal = Join("dev-p", R"("seat":"3C","clientType":"portal")");
  struct Case {
    const char* Device;
    std::optional<std::string> Body;
    int Status;
    std::optional<std::string> Message;  // with an empty body: none
    const char* SeatOfB;                 // dev-b's seat afterwards
  };
  // The rows share one hub and run in order, so SeatOfB carries over. " 4d " is stored as 4D, the
  // two conflicts on 1A leave it there, and "3c" moves it to 3C, which each later row expects
  // unchanged.
  const Case cases[] = {
      {"dev-b", R"({"seat":" 4d ","cabinClass":"Business"})", 200, std::nullopt, "4D"},
      {"dev-b", R"({"seat":"1a"})", 409, "Seat 1A is taken", "4D"},
      {"dev-b", R"({"SEAT":"  1a  ","language":"de"})", 409, "Seat 1A is taken", "4D"},
      {"dev-b", R"({"seat":"3c"})", 200, std::nullopt, "3C"},  // held by a portal only
      {"dev-b", R"({"language":"pl"})", 200, std::nullopt, "3C"},
      {"dev-x", R"({"seat":"9Z"})", 404, "Unknown device", "3C"},
      {"DEV-B", R"({"seat":"9Z"})", 404, "Unknown device", "3C"},
      {"dev-b", std::nullopt, 400, std::nullopt, "3C"},
      {"dev-b", "null", 400, std::nullopt, "3C"},
      {"dev-b", R"({"seat":5})", 400, std::nullopt, "3C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Device) + " " + c.Body.value_or("(no body)"));
    const auto answer = Post(std::string("/api/admin/clients/") + c.Device + "/assign", c.Body);
    EXPECT_EQ(answer.Status, c.Status);
    // A 400 here has an empty body, and Ok() and Message() parse the body as JSON, so they are
    // called only for the other statuses.
    if (c.Status == 400) {
      EXPECT_EQ(answer.Body, "");
    } else {
      EXPECT_EQ(answer.Ok(), c.Status == 200);
      EXPECT_EQ(answer.Message(), c.Message);
    }
    for (const auto& entry : hub->Entries()) {
      if (entry.DeviceId == "dev-b") {
        EXPECT_EQ(entry.Seat.Seat, c.SeatOfB);
      }
    }
  }
  // The device heard of each accepted assignment.
  EXPECT_EQ(Decode(b->Sent().back()).Type, "command");
}

TEST_F(ClientRoutesTest, TheConflictQuotesTheSeatAsTheHubComparedIt) {
  // " abcdefghij " is trimmed, upper-cased and cut to eight characters, giving ABCDEFGH, which is
  // dev-a's seat. The message quotes that form, not the text sent.
  Join("dev-a", R"("seat":"ABCDEFGH")");
  Join("dev-b");
  const auto answer = Post("/api/admin/clients/dev-b/assign", R"({"seat":" abcdefghij "})");
  EXPECT_EQ(answer.Status, 409);
  EXPECT_EQ(answer.Body, R"({"ok":false,"message":"Seat ABCDEFGH is taken"})");
}

TEST_F(ClientRoutesTest, ReloadBenchAndDisconnectNeedAKnownDevice) {
  auto seat = Join("dev-a", R"("seat":"7A")");
  for (const char* action : {"reload", "bench"}) {
    SCOPED_TRACE(action);
    // Counted anew for each action, so exactly one new message has to come from this command.
    const auto before = seat->Sent().size();
    const auto answer = Post(std::string("/api/admin/clients/dev-a/") + action, R"({"x":1})");
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, R"({"ok":true,"message":null})");
    ASSERT_EQ(seat->Sent().size(), before + 1);
    EXPECT_EQ(ToJson(Decode(seat->Sent().back()).Body),
              std::string(R"({"action":")") + action + R"(","seat":null})");

    const auto unknown = Post(std::string("/api/admin/clients/dev-z/") + action);
    EXPECT_EQ(unknown.Status, 404);
    EXPECT_EQ(unknown.Body, R"({"ok":false,"message":"Unknown device"})");
  }

  // A device with a seat but no connection is still known: nothing is sent, 200.
  seat->Socket->DeliverPeerClose();
  EXPECT_EQ(Post("/api/admin/clients/dev-a/reload").Status, 200);

  // Disconnecting removes the entry, seat included, so the same command sent again finds no device
  // and answers 404.
  EXPECT_EQ(Post("/api/admin/clients/dev-a/disconnect").Status, 200);
  EXPECT_TRUE(hub->Entries().empty());
  const auto again = Post("/api/admin/clients/dev-a/disconnect");
  EXPECT_EQ(again.Status, 404);
  EXPECT_EQ(again.Message(), "Unknown device");
}

}  // namespace
}  // namespace aislewing::api::test
