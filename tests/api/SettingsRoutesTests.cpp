/*
 * Checks reading and changing the bridge settings through the admin route. Tests put known
 * settings in the fixture's store, send a request, and compare the answer, the settings in memory
 * and the presence of the settings file. A change is all or nothing: one refused member leaves
 * every setting as it was. Refusals come from two places, the binder with an empty body or the
 * route with a message, and the table test tells them apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CoreRoutesFixture.hpp"
#include "api/SettingsRoutes.hpp"
#include "flight/BridgeSettings.hpp"

namespace aislewing::api::test {
namespace {

class SettingsRoutesTest : public CoreRoutesFixture {
 protected:
  /// Stored settings that differ from every default.
  static flight::BridgeSettings Stored() {
    flight::BridgeSettings stored;
    stored.SimBriefIdentity = "pilot42";
    stored.PaSources = flight::PaSourceSettings{true, false, false};
    stored.CrewDemoMinutes = 3;
    stored.AirlineChoices = OrderedMap<std::string, std::string>{};
    stored.AirlineChoices->InsertOrAssign("BA", "speedbird");
    stored.BootLength = "off";
    stored.MapRate = "smooth";
    // The port and the airline choices aren't part of the route's answer or its changes. They are
    // set here so that a save which lost them would fail the comparison.
    stored.Port = 5171;
    stored.IgnoreCabinSigns = false;
    stored.IgnorePowerState = false;
    return stored;
  }
};

TEST_F(SettingsRoutesTest, GetAnswersTheDefaultsOfAnEmptyStore) {
  const auto result = Get("/api/admin/settings");
  EXPECT_EQ(result.Status, 200);
  EXPECT_EQ(result.Headers.Find("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(result.Body,
            R"({"simBriefIdentity":null,"paSources":{"aislewing":true,"sayIntentions":true,)"
            R"("cabby":true},"crewDemoMinutes":5,"bootLength":"short","mapRate":"performance",)"
            R"("ignoreCabinSigns":true,"ignorePowerState":true})");
}

TEST_F(SettingsRoutesTest, GetAnswersStoredValuesAndReplacesOnesOutsideTheLists) {
  auto stored = Stored();
  // "Long" differs from an accepted value only in case, and "fast" isn't accepted at all. Both are
  // answered as the defaults, "short" and "performance", while the store keeps its own text.
  stored.BootLength = "Long";
  stored.MapRate = "fast";
  settings.Save(stored);
  EXPECT_EQ(Get("/api/admin/settings").Body,
            R"({"simBriefIdentity":"pilot42","paSources":{"aislewing":true,"sayIntentions":false,)"
            R"("cabby":false},"crewDemoMinutes":3,"bootLength":"short","mapRate":"performance",)"
            R"("ignoreCabinSigns":false,"ignorePowerState":false})");
  // The hand-edited values stay until a change names them.
  EXPECT_EQ(Post("/api/admin/settings", "{}").Status, 200);
  EXPECT_EQ(settings.Get()->BootLength, "Long");
  EXPECT_EQ(settings.Get()->MapRate, "fast");
}

TEST_F(SettingsRoutesTest, PostChecksEachMemberAndSavesOnlyAcceptedChanges) {
  // Exactly the longest identity that is accepted; the cases add spaces or one more letter to it.
  const std::string identity64(64, 'x');
  struct Case {
    const char* Name;
    std::string Body;
    int Status;
    /// The answer's message; none for an empty body (a binding refusal) or a null message.
    std::optional<std::string> Message;
    /// What the stored settings become; none: nothing is saved.
    std::optional<flight::BridgeSettings> Saved;
  };
  // Applies one edit to a fresh copy of Stored(), so each expected value also fixes all the
  // members that must stay unchanged.
  const auto changed = [](auto change) {
    auto next = Stored();
    change(next);
    return std::optional<flight::BridgeSettings>(next);
  };
  // Taken from the route's constants, so the cases check which message is given and not its
  // wording.
  const std::string identityMessage(SettingsRoutes::IdentityMessage);
  const std::string crewMessage(SettingsRoutes::CrewDemoMessage);
  const std::string bootMessage(SettingsRoutes::BootMessage);
  const std::string mapMessage(SettingsRoutes::MapRateMessage);
  // The identity is trimmed before its length is checked, so 64 letters with spaces around them
  // pass. Crew minutes are checked against 1 to 15 before rounding: 0.99 and 15.01 are refused
  // although they would round into the range. They are then rounded to one decimal, with halves
  // going to the even digit: 1.05 gives 1.0, 2.25 gives 2.2 and 2.35 gives 2.4. Members are
  // checked in a fixed order, not the order in the body: identity before crew minutes, and boot
  // length before map rate.
  const Case cases[] = {
      {"empty object saves unchanged", "{}", 200, std::nullopt, Stored()},
      {"null members change nothing",
       R"({"simBriefIdentity":null,"paSources":null,"crewDemoMinutes":null,"bootLength":null})",
       200, std::nullopt, Stored()},
      {"unknown members and the unlisted settings are ignored",
       R"({"airlineChoices":{"BA":"x"},"port":1,"extra":[1,2]})", 200, std::nullopt, Stored()},
      {"identity trimmed", R"({"simBriefIdentity":"  ace  "})", 200, std::nullopt,
       changed([](auto& s) { s.SimBriefIdentity = "ace"; })},
      {"identity of spaces clears", R"({"simBriefIdentity":"   "})", 200, std::nullopt,
       changed([](auto& s) { s.SimBriefIdentity.reset(); })},
      {"identity of 64 with spaces around", R"({"simBriefIdentity":"  )" + identity64 + R"( "})",
       200, std::nullopt, changed([&](auto& s) { s.SimBriefIdentity = identity64; })},
      {"identity of 65 refused", R"({"simBriefIdentity":")" + identity64 + R"(y"})", 400,
       identityMessage, std::nullopt},
      {"crew demo 1", R"({"crewDemoMinutes":1})", 200, std::nullopt,
       changed([](auto& s) { s.CrewDemoMinutes = 1; })},
      {"crew demo 15", R"({"crewDemoMinutes":15})", 200, std::nullopt,
       changed([](auto& s) { s.CrewDemoMinutes = 15; })},
      {"crew demo 0.95 is below the range before rounding", R"({"crewDemoMinutes":0.95})", 400,
       crewMessage, std::nullopt},
      {"crew demo 0.99", R"({"crewDemoMinutes":0.99})", 400, crewMessage, std::nullopt},
      {"crew demo 15.01", R"({"crewDemoMinutes":15.01})", 400, crewMessage, std::nullopt},
      {"crew demo 1.05 rounds half to even", R"({"crewDemoMinutes":1.05})", 200, std::nullopt,
       changed([](auto& s) { s.CrewDemoMinutes = 1.0; })},
      {"crew demo 2.25", R"({"crewDemoMinutes":2.25})", 200, std::nullopt,
       changed([](auto& s) { s.CrewDemoMinutes = 2.2; })},
      {"crew demo 2.35", R"({"crewDemoMinutes":2.35})", 200, std::nullopt,
       changed([](auto& s) { s.CrewDemoMinutes = 2.4; })},
      {"crew demo as a string", R"({"crewDemoMinutes":"7.5"})", 200, std::nullopt,
       changed([](auto& s) { s.CrewDemoMinutes = 7.5; })},
      {"crew demo not a number", R"({"crewDemoMinutes":"soon"})", 400, std::nullopt, std::nullopt},
      {"boot long", R"({"bootLength":"long"})", 200, std::nullopt,
       changed([](auto& s) { s.BootLength = "long"; })},
      {"boot in another case", R"({"bootLength":"Short"})", 400, bootMessage, std::nullopt},
      {"boot with a space", R"({"bootLength":" short"})", 400, bootMessage, std::nullopt},
      {"boot empty", R"({"bootLength":""})", 400, bootMessage, std::nullopt},
      {"map rate smooth", R"({"mapRate":"performance"})", 200, std::nullopt,
       changed([](auto& s) { s.MapRate = "performance"; })},
      {"map rate in another case", R"({"mapRate":"Smooth"})", 400, mapMessage, std::nullopt},
      {"names ignore case", R"({"BOOTLENGTH":"long","IgnoreCabinSigns":true})", 200, std::nullopt,
       changed([](auto& s) {
         // Both names in this body differ in case from the ones the route writes, and both still
         // bind.
         s.BootLength = "long";
         s.IgnoreCabinSigns = true;
       })},
      {"switches", R"({"ignoreCabinSigns":true,"ignorePowerState":true})", 200, std::nullopt,
       changed([](auto& s) {
         s.IgnoreCabinSigns = true;
         s.IgnorePowerState = true;
       })},
      {"pa sources with only cabby", R"({"paSources":{"cabby":true}})", 200, std::nullopt,
       changed([](auto& s) {
         // Sending paSources replaces the first two flags, so leaving them out turns them off: the
         // stored aislewing flag goes from true to false.
         s.PaSources = flight::PaSourceSettings{false, false, true};
       })},
      {"pa sources without cabby keep the stored one",
       R"({"paSources":{"aislewing":true,"sayIntentions":true}})", 200, std::nullopt,
       changed([](auto& s) {
         // cabby is the exception: left out, it keeps its stored value, which is false here.
         s.PaSources = flight::PaSourceSettings{true, true, false};
       })},
      {"pa source null is not a flag", R"({"paSources":{"aislewing":null}})", 400, std::nullopt,
       std::nullopt},
      {"identity valid, crew demo 20", R"({"simBriefIdentity":"new","crewDemoMinutes":20})", 400,
       crewMessage, std::nullopt},
      {"identity too long comes first",
       R"({"simBriefIdentity":")" + std::string(70, 'z') + R"(","crewDemoMinutes":20})", 400,
       identityMessage, std::nullopt},
      {"boot checked before map rate", R"({"mapRate":"x","bootLength":"x"})", 400, bootMessage,
       std::nullopt},
      {"not an object", "[]", 400, std::nullopt, std::nullopt},
      {"JSON null", "null", 400, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case starts from the same settings, so the rows don't depend on each other or on their
    // order.
    settings.Save(Stored());
    // Without the file a refusal leaves no file behind, while any save writes one.
    std::filesystem::remove(settings.SettingsPath());

    const auto answer = Post("/api/admin/settings", c.Body);
    EXPECT_EQ(answer.Status, c.Status);
    // A success or a refusal with a message comes from the route as JSON. The remaining refusals
    // come from the binding and have no body.
    if (c.Status == 200 || c.Message) {
      EXPECT_EQ(answer.Ok(), c.Status == 200);
      // A success carries a null message, which reads as no value and so equals the empty optional
      // in the row.
      EXPECT_EQ(answer.Message(), c.Message);
    } else {
      EXPECT_EQ(answer.Body, "");
    }
    // Even the empty object counts as a save and writes the file again, so the file's presence
    // separates "saved unchanged" from "not saved".
    EXPECT_EQ(std::filesystem::exists(settings.SettingsPath()), c.Saved.has_value());
    // The file was removed above, so after a refusal this also relies on the store answering from
    // memory. The whole settings are compared, which catches a partly applied change.
    EXPECT_EQ(*settings.Get(), c.Saved.value_or(Stored()));
  }
}

// A missing body and an empty one sent as JSON both give 400, while a body with another content
// type gives 415 even though its text is valid JSON.
TEST_F(SettingsRoutesTest, PostWithoutJsonBodyIsRefusedByTheBinding) {
  EXPECT_EQ(Post("/api/admin/settings").Status, 400);
  EXPECT_EQ(Post("/api/admin/settings", "", "application/json").Status, 400);
  EXPECT_EQ(Post("/api/admin/settings", "{}", "text/plain").Status, 415);
}

}  // namespace
}  // namespace aislewing::api::test
