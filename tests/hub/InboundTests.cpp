/*
 * Feeds single messages to a connected seat and checks how the hub reacts. The fixture adds a
 * capturing sink to the shared LogManager, so a test can weigh three signs: log messages, answers
 * on the socket and the seat's end callback. The first test maps these to one outcome per message;
 * the other two read the welcome that follows a hello.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HubTestSupport.hpp"
#include "common/Log.hpp"
#include "support/CapturingSink.hpp"

namespace aislewing::hub::test {
namespace {

using aislewing::test::CapturingSink;

class InboundTest : public HubFixture {
 protected:
  void SetUp() override { LogManager::Instance().AddSink(sink); }
  // LogManager is a shared instance, so a sink left in it would go on receiving the log messages
  // of later tests.
  void TearDown() override { LogManager::Instance().RemoveSink(sink); }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
};

enum class Outcome { Ignored, Warned, Answered, Ended };

std::ostream& operator<<(std::ostream& os, Outcome outcome) {
  // Indexed by the enum's value, so the names must keep the order of Outcome; gtest prints them
  // when an expectation fails.
  const char* names[] = {"Ignored", "Warned", "Answered", "Ended"};
  return os << names[static_cast<int>(outcome)];
}

TEST_F(InboundTest, EachInboundMessageHasOneOutcome) {
  const std::string id64(64, 'd');
  const struct {
    const char* Name;
    std::string Text;
    Outcome Expected;
  } cases[] = {
      {"invalid JSON", "{not json", Outcome::Warned},
      {"not an object", "[1,2]", Outcome::Warned},
      {"envelope member of the wrong kind", R"({"v":true,"type":"ping","body":{}})",
       Outcome::Warned},
      {"trailing comma", R"({"v":1,"type":"ping","body":{"id":1},})", Outcome::Warned},
      {"null", "null", Outcome::Ignored},
      {"v other than 1", R"({"v":2,"type":"ping","body":{"id":1,"t0":0}})", Outcome::Ignored},
      {"v missing", R"({"type":"ping","body":{"id":1,"t0":0}})", Outcome::Ignored},
      {"v as a string", R"({"v":"1","type":"ping","body":{"id":1,"t0":0}})", Outcome::Answered},
      {"names in capitals", R"({"V":1,"TYPE":"ping","BODY":{"ID":"7","T0":0}})", Outcome::Answered},
      {"unknown type", R"({"v":1,"type":"pong","body":{}})", Outcome::Ignored},
      {"type in other case", R"({"v":1,"type":"Ping","body":{"id":1,"t0":0}})", Outcome::Ignored},
      {"type missing", R"({"v":1,"body":{"id":1,"t0":0}})", Outcome::Ignored},
      {"null body", R"({"v":1,"type":"ping","body":null})", Outcome::Ignored},
      {"ping body of the wrong shape", R"({"v":1,"type":"ping","body":"x"})", Outcome::Ignored},
      {"ping id with a fraction", R"({"v":1,"type":"ping","body":{"id":7.5,"t0":0}})",
       Outcome::Ignored},
      {"ping without body", R"({"v":1,"type":"ping"})", Outcome::Ended},
      {"hello body of the wrong shape", R"({"v":1,"type":"hello","body":"x"})", Outcome::Ended},
      {"hello without body", R"({"v":1,"type":"hello"})", Outcome::Ended},
      {"hello with a number for a text", R"({"v":1,"type":"hello","body":{"deviceId":5}})",
       Outcome::Ended},
      {"hello with a blank id", Hello("   "), Outcome::Ignored},
      {"hello with an empty id", Hello(""), Outcome::Ignored},
      {"hello without id", R"({"v":1,"type":"hello","body":{}})", Outcome::Ignored},
      {"hello with a 65-character id", Hello(id64 + "d"), Outcome::Ignored},
      {"hello with a 64-character id", Hello(id64), Outcome::Answered},
      // 64 UTF-16 code units: 32 characters outside the Basic Multilingual Plane.
      {"hello with 32 astral characters", Hello([] {
         std::string id;
         // Each of these characters takes 4 bytes in UTF-8 but 2 UTF-16 units, so the id has 128
         // bytes and still fits a limit of 64 units.
         for (int i = 0; i < 32; ++i) id += "\xF0\x9F\x9B\xAB";
         return id;
       }()),
       Outcome::Answered},
      {"safety-status before hello",
       R"({"v":1,"type":"safety-status","body":{"run":1,"mode":"done"}})", Outcome::Ignored},
      {"boot-status before hello", R"({"v":1,"type":"boot-status","body":{"booting":true}})",
       Outcome::Ignored},
      {"boot-status flag as a string", R"({"v":1,"type":"boot-status","body":{"booting":"true"}})",
       Outcome::Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto seat = Connect();
    int changes = 0;
    // Subscribed after Connect, so changes raised by the connection itself are not counted.
    const auto token = hub->Changed().Subscribe([&] { ++changes; });
    // The sink gathers messages over the whole table, so each case counts from here.
    const auto logged = sink->Messages().size();
    seat->Socket->Deliver(c.Text);
    // The callback refers to the local counter and must be gone before this round ends.
    hub->Changed().Unsubscribe(token);

    // Skips the snapshot that the seat gets on connecting.
    const auto answers = seat->SentAfter(1);
    const auto warnings = sink->Messages().size() - logged;
    Outcome outcome = Outcome::Ignored;
    // The strongest sign wins: a seat that ended counts as Ended even if it was also answered, and
    // an answer hides a warning.
    if (seat->Ended) {
      outcome = Outcome::Ended;
    } else if (!answers.empty()) {
      outcome = Outcome::Answered;
    } else if (warnings > 0) {
      outcome = Outcome::Warned;
    }
    EXPECT_EQ(outcome, c.Expected);
    if (outcome == Outcome::Warned) {
      const auto message = sink->Messages().back();
      EXPECT_EQ(message.rfind("Seat client ", 0), 0U) << message;
      EXPECT_TRUE(message.ends_with(" sent invalid JSON")) << message;
    }
    if (outcome == Outcome::Ignored) {
      // An ignored message must not raise the hub's change event either.
      EXPECT_EQ(changes, 0);
    }
    if (outcome != Outcome::Ended) {
      // A seat that stays must be waiting for its next message, or one bad text would leave the
      // connection deaf.
      EXPECT_TRUE(seat->Socket->Receiving());
    }
  }
}

TEST_F(InboundTest, AMemberGivenTwiceTakesTheLastValue) {
  auto seat = Connect();
  seat->Socket->Deliver(
      R"({"v":1,"type":"hello","body":{"deviceId":"d","seat":"1A","seat":"2B","extra":{"x":[1]}}})");
  // Entry 0 is the snapshot, entry 1 the answer to hello.
  const auto welcome = Decode(seat->Sent()[1]);
  EXPECT_EQ(welcome.Body.AsObject().Find("seat")->AsObject().Find("seat")->AsString(), "2B");
}

TEST_F(InboundTest, HelloDefaultsClientTypeAndLanguage) {
  // In the first case Portal with a capital is not accepted and becomes seatback, and the empty
  // language becomes en; the second case shows accepted values kept as given.
  const struct {
    const char* Extra;
    const char* Seat;
  } cases[] = {
      {R"("clientType":"Portal","language":"")",
       R"({"seat":null,"cabinClass":null,"clientType":"seatback","language":"en"})"},
      {R"("clientType":"portal","language":"pt-BR","cabinClass":"Economy")",
       R"({"seat":null,"cabinClass":"Economy","clientType":"portal","language":"pt-BR"})"},
  };
  for (const auto& c : cases) {
    auto seat = Join("dev", c.Extra);
    EXPECT_EQ(ToJson(Decode(seat->Sent()[1]).Body.AsObject().Find("seat")->AsObject()), c.Seat);
  }
}

}  // namespace
}  // namespace aislewing::hub::test
