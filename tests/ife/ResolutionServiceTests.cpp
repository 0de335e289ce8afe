/*
 * Checks how ResolutionService reacts when the objects around it change. A new plan, a package
 * reload or a Refresh call makes it resolve again, and Changed and the log line follow only if the
 * result differs. Overrides belong to one flight and are dropped with it, while airline choices go
 * to the settings store. Each test calls Start before the changes it expects the service to
 * follow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/HttpClient.hpp"
#include "contract/ResolutionText.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "sim/FlightPlan.hpp"
#include "flight/FlightService.hpp"
#include "flight/SimBriefClient.hpp"
#include "ife/PackageService.hpp"
#include "ife/ResolutionService.hpp"
#include "sim/SimHub.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

using test::PackageWriter;

// Two plans with the same airline and OFP id count as the same plan in these tests; passing
// another ofp makes a different one.
sim::FlightPlan PlanOf(std::string airline, std::string ofp = "1") {
  sim::FlightPlan plan;
  plan.Source = "simbrief";
  plan.OfpId = std::move(ofp);
  plan.AirlineIcao = std::move(airline);
  plan.FlightNumber = "12";
  plan.Origin.Icao = "EPGD";
  plan.Destination.Icao = "EHAM";
  plan.AircraftIcao = "B738";
  return plan;
}

class ResolutionServiceTest : public ::testing::Test {
 protected:
  ResolutionServiceTest() {
    const auto shipped = temp.Path() / "shipped";
    PackageWriter("core", "core")
        .Registry("systems.json", "systems",
                  R"([{"id":"generic","name":"Generic"},{"id":"sys.b","name":"B"}])")
        .WriteFolder(shipped / "core");
    PackageWriter("air.one", "airline")
        .Registry("airlines.json", "airlines", R"([{"icao":"ONE","name":"One"}])")
        .WriteFolder(shipped / "air.one");
    // A second package for the same code gives ONE two candidates, which a choice tells apart by
    // key: "ONE" and "ONE/air.alt".
    PackageWriter("air.alt", "airline")
        .Registry("airlines.json", "airlines",
                  R"([{"icao":"ONE","name":"One Custom","custom":true}])")
        .WriteFolder(shipped / "air.alt");
    PackageService::Configuration configuration;
    configuration.ShippedPackages = shipped.string();
    configuration.BridgeVersion = "1.0.0";
    // packages and service are optionals because the package folders must be on disk before the
    // first Load, and the service needs the loaded packages.
    packages.emplace(configuration, settings, log.MakeLogger("Packages"));
    packages->Load();
    service.emplace(
        *packages, flight, simHub, settings,
        [this](const registry::Resolution& resolution) {
          ++texts;
          return contract::ResolutionText(resolution);
        },
        log.MakeLogger("Resolution"));
  }
  ~ResolutionServiceTest() override {
    // The service goes first, while the hub it refers to is still running. texts is declared after
    // service, so without this reset it would be destroyed before the service whose callback
    // increments it.
    service.reset();
    simHub.Dispose();
  }

  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& message : log.Messages()) n += message.find(text) != std::string::npos;
    return n;
  }

  test::TempDir temp;
  test::CapturedLog log;
  test::ManualClock clock;
  std::shared_ptr<test::FakeHttpTransport> transport = std::make_shared<test::FakeHttpTransport>();
  flight::SimBriefClient simBrief{HttpClient(transport, "1.2.3"), "https://simbrief.test"};
  flight::BridgeSettingsStore settings{temp.Path() / "data", log.MakeLogger("Settings")};
  sim::SimHub simHub{temp.Path() / "traces", clock, log.MakeLogger("SimHub")};
  flight::FlightService flight{simHub, simBrief, settings, {}, clock, log.MakeLogger("Flight")};
  std::optional<PackageService> packages;
  std::optional<ResolutionService> service;
  std::atomic<int> texts{0};
};

TEST_F(ResolutionServiceTest, IdenticalRefreshesLogAndRaiseOnce) {
  int changed = 0;
  service->Changed().Subscribe([&] { ++changed; });
  service->Start();
  service->Refresh();
  packages->Load();  // a reload with nothing new re-resolves to the same text
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Count("IFE resolved: no airline ? → generic / "), 1);
  // Start, Refresh and the reload each render the text, so at least three renderings led to a
  // single notification and log line.
  EXPECT_GE(texts.load(), 3);

  flight.SetPlan(PlanOf("ONE"), "Plan");
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(service->Current()->Airline->Icao, "ONE");
}

TEST_F(ResolutionServiceTest, OverridesAreCleanedAndClearedOnceWhenThePlanChanges) {
  service->Start();
  service->SetOverrides({" one ", "  ", std::nullopt});
  EXPECT_EQ(service->Overrides(),
            (registry::ResolutionOverrides{"ONE", std::nullopt, std::nullopt}));

  // A handler that calls back into the service while the plan change is handled.
  std::optional<registry::ResolutionOverrides> seen;
  flight.Changed().Subscribe([&] { seen = service->Overrides(); });
  flight.SetPlan(PlanOf("ONE"), "Plan");
  EXPECT_TRUE(service->Overrides().IsEmpty());
  EXPECT_EQ(Count("Cleared the IFE choices for the last flight: the flight plan changed"), 1);

  service->SetOverrides({std::nullopt, "sys.b", std::nullopt});
  // The label differs but airline and OFP id don't, so the override survives. The next call
  // changes only the OFP id to 2, and that is enough to clear it.
  flight.SetPlan(PlanOf("ONE"), "Same plan again");
  EXPECT_EQ(service->Overrides().IfeSystemId, "sys.b");
  flight.SetPlan(PlanOf("ONE", "2"), "Another plan");
  EXPECT_TRUE(service->Overrides().IsEmpty());
  flight.SetPlan(std::nullopt, "No plan");
  EXPECT_EQ(Count("Cleared the IFE choices"), 2);  // nothing left to clear the third time
  ASSERT_TRUE(seen);

  service->SetOverrides({std::nullopt, "sys.b", std::nullopt});
  flight::FlightEvent reset;
  reset.Kind = "flight-reset";
  flight.FlightEventRaised().Raise(reset);
  EXPECT_TRUE(service->Overrides().IsEmpty());
  EXPECT_EQ(Count("Cleared the IFE choices for the last flight: a new sim flight started"), 1);
}

// The cases run in order on one service, so each starts from the settings the last one left. Codes
// are trimmed and keys match in any case: " one " with "one/AIR.ALT" is stored under ONE as
// "ONE/air.alt". Choosing "one" then replaces that entry, and a null key removes it, leaving
// AirlineChoices absent instead of an empty map.
TEST_F(ResolutionServiceTest, AirlineChoicesAreCheckedStoredInTheCandidatesSpellingAndRemoved) {
  service->Start();
  struct Case {
    std::string Code;
    std::optional<std::string> Key;
    std::optional<std::string> Error;
    std::optional<std::string> Stored;  // the settings' choice for "ONE" afterwards
    bool AnyChoices = true;
  };
  const Case cases[] = {
      {"  ", "ONE", "No airline code.", std::nullopt, false},
      {"one", "TWO", "TWO isn't one of the airlines for ONE.", std::nullopt, false},
      {" one ", "one/AIR.ALT", std::nullopt, "ONE/air.alt"},
      {"ONE", "one", std::nullopt, "ONE"},
      {"One", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service->ChooseAirline(c.Code, c.Key), c.Error) << c.Code;
    const auto choices = settings.Get()->AirlineChoices;
    EXPECT_EQ(choices.has_value(), c.AnyChoices) << c.Code;
    if (c.Stored) {
      ASSERT_TRUE(choices);
      EXPECT_EQ(choices->size(), 1u);
      EXPECT_EQ(choices->find("ONE")->second, *c.Stored) << c.Code;
    }
  }
  EXPECT_TRUE(log.Contains("Airline code ONE now means the active airline"));
}

// Both threads change the same settings. If either wrote back a stale copy, BootLength or the
// airline choice would be missing at the end. Each pass writes the same value, so the outcome
// doesn't depend on how the threads interleave.
TEST_F(ResolutionServiceTest, AConcurrentSettingsChangeIsNotLost) {
  service->Start();
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      settings.Update([](const flight::BridgeSettings& current) {
        auto next = current;
        next.BootLength = "long";
        return next;
      });
    }
  });
  EXPECT_EQ(service->ChooseAirline("ONE", "ONE/air.alt"), std::nullopt);
  other.join();
  const auto stored = settings.Get();
  EXPECT_EQ(stored->BootLength, "long");
  ASSERT_TRUE(stored->AirlineChoices);
  EXPECT_EQ(stored->AirlineChoices->find("ONE")->second, "ONE/air.alt");
}

}  // namespace
}  // namespace aislewing::ife
