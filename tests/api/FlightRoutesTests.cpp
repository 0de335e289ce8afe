/*
 * Checks the flight and boot commands of the admin API: forcing a phase, firing the departure,
 * clearing the plan, boarding, skipping the boot and importing from SimBrief. Each test posts to
 * the route and compares the answer with the state of the flight or boot service afterwards.
 * Several results depend on whether a simulator sample has arrived, so tests deliver one first
 * where they need it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CoreRoutesFixture.hpp"
#include "api/FlightRoutes.hpp"
#include "flight/FlightPhase.hpp"

namespace aislewing::api::test {
namespace {

using hub::test::SamplePlan;
using hub::test::StandSample;
using hub::test::ThreeWaypoints;

class FlightRoutesTest : public CoreRoutesFixture {
 protected:
  FlightRoutesTest() { flight.Start(); }
};

TEST_F(FlightRoutesTest, PhaseTakesExactNamesOnly) {
  // Without a sample, forcing a phase changes nothing, and the reset in the loop below would have
  // no effect either.
  Deliver(StandSample());
  struct Case {
    std::optional<std::string> Body;  // none: no body
    const char* ContentType;
    int Status;
    std::optional<std::string> Message;  // none with a status other than 200/400: empty body
    std::optional<flight::FlightPhase> Phase;
  };
  // The property name may have any case and the value is trimmed, but the value must then match a
  // phase name exactly: "cruise", "8" and "Cruise,Climb" are refused. A null or missing phase
  // counts as an empty name, so its message ends after "Unknown phase ". A number, a null body or
  // no body gives a 400 without a message, and text/plain gives 415.
  const Case cases[] = {
      {R"({"phase":"Cruise"})", "application/json", 200, "Cruise", flight::FlightPhase::Cruise},
      {R"({"phase":" Climb  "})", "application/json", 200, "Climb", flight::FlightPhase::Climb},
      {R"({"PHASE":"Descent"})", "application/json", 200, "Descent", flight::FlightPhase::Descent},
      {R"({"phase":"cruise"})", "application/json", 400, "Unknown phase cruise", std::nullopt},
      {R"({"phase":"8"})", "application/json", 400, "Unknown phase 8", std::nullopt},
      {R"({"phase":"Cruise,Climb"})", "application/json", 400, "Unknown phase Cruise,Climb",
       std::nullopt},
      {R"({"phase":null})", "application/json", 400, "Unknown phase ", std::nullopt},
      {R"({"other":1})", "application/json", 400, "Unknown phase ", std::nullopt},
      {R"({"phase":7})", "application/json", 400, std::nullopt, std::nullopt},
      {"null", "application/json", 400, std::nullopt, std::nullopt},
      {std::nullopt, "application/json", 400, std::nullopt, std::nullopt},
      {R"({"phase":"Cruise"})", "text/plain", 415, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body.value_or("(no body)"));
    // Puts the phase back before each row, so a refused request must leave AtGate and cannot pass
    // on a phase left by the row before.
    flight.ForcePhase(flight::FlightPhase::AtGate);
    const auto answer = Post("/api/admin/flight/phase", c.Body, c.ContentType);
    EXPECT_EQ(answer.Status, c.Status);
    // A 400 with a message has a JSON body to read; the other refusals have an empty one, which
    // Ok() could not parse.
    if (c.Status == 200 || (c.Status == 400 && c.Message)) {
      EXPECT_EQ(answer.Ok(), c.Status == 200);
      EXPECT_EQ(answer.Message(), c.Message);
    } else {
      EXPECT_EQ(answer.Body, "");
    }
    EXPECT_EQ(flight.Snapshot().Phase, c.Phase.value_or(flight::FlightPhase::AtGate));
  }
}

TEST_F(FlightRoutesTest, ForcingBeforeTheFirstSampleAnswersTheNameAndChangesNothing) {
  const auto answer = Post("/api/admin/flight/phase", R"({"phase":"Cruise"})");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Message(), "Cruise");
  // The answer names the requested phase even though none was set, so a 200 here does not prove
  // that the phase changed.
  EXPECT_EQ(flight.Snapshot().Phase, std::nullopt);
}

TEST_F(FlightRoutesTest, DepartureFiresOncePerFlightAndNeedsASample) {
  // Both refusals give this same text: no sample yet, and a departure already fired.
  const std::string refused(FlightRoutes::DepartureRefused);
  auto answer = Post("/api/admin/flight/departure");
  EXPECT_EQ(answer.Status, 400);
  EXPECT_EQ(answer.Message(), refused);

  Deliver(StandSample());
  answer = Post("/api/admin/flight/departure", R"({"ignored":true})");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_TRUE(answer.Ok());
  EXPECT_EQ(answer.Message(), std::nullopt);
  EXPECT_EQ(flight.Snapshot().DepartureSource, "manual");

  answer = Post("/api/admin/flight/departure");
  EXPECT_EQ(answer.Status, 400);
  EXPECT_FALSE(answer.Ok());
  EXPECT_EQ(answer.Message(), refused);
}

TEST_F(FlightRoutesTest, BodylessCommandsAnswerOk) {
  Deliver(StandSample());
  flight.SetPlan(SamplePlan(ThreeWaypoints()), "SimBrief plan");
  int changes = 0;
  flight.Changed().Subscribe([&] { ++changes; });

  // None of these commands needs a body, and one that is sent is ignored. The skip is listed twice
  // because each call counts, so SkipCount is 2 after the loop and 3 after the extra post.
  for (const char* path : {"/api/admin/flight/clear-plan", "/api/admin/flight/boarding",
                           "/api/admin/boot/skip", "/api/admin/boot/skip"}) {
    SCOPED_TRACE(path);
    const auto answer = Post(path, R"({"sent":"anyway"})");
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, R"({"ok":true,"message":null})");
  }
  EXPECT_EQ(flight.Plan(), std::nullopt);
  EXPECT_EQ(flight.Snapshot().PlanStatus, "No flight plan");
  // Only a lower bound, so the test does not depend on how many notifications each command raises.
  EXPECT_GE(changes, 1);
  EXPECT_EQ(boot.SkipCount(), 2);
  EXPECT_EQ(Post("/api/admin/boot/skip").Status, 200);
  EXPECT_EQ(boot.SkipCount(), 3);
}

TEST_F(FlightRoutesTest, SimBriefWithoutIdentityAnswersTheImportsMessageUnasked) {
  const auto answer = Post("/api/admin/flight/simbrief");
  EXPECT_EQ(answer.Status, 400);
  EXPECT_EQ(answer.Message(), "Set your SimBrief username or pilot ID first.");
  // The import is refused before any request goes out.
  EXPECT_TRUE(transport->Requests().empty());
}

}  // namespace
}  // namespace aislewing::api::test
