/*
 * Supplies hub state tests with fixed sample data and with the services they run on, built over a
 * temporary folder, a captured log, a manual clock and fake HTTP and simulator ends. Samples enter
 * through Deliver and travel by way of the fake source into the sim hub. MakeBuilder then sets a
 * state builder over that same hub, the flight service and the settings, so what a test delivers
 * or plans is what the builder reads.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HubTestSupport.hpp"
#include "common/HttpClient.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "flight/SimBriefClient.hpp"
#include "hub/StateBuilder.hpp"
#include "sim/FlightPlan.hpp"
#include "sim/SimHub.hpp"
#include "sim/SimTestSupport.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/TempDir.hpp"

namespace aislewing::hub::test {

inline DateTimeOffset At(int hour, int minute, int second) {
  return DateTimeOffset::FromParts(2024, 6, 1, hour, minute, second);
}

/// A sample at the stand in Gdańsk.
inline sim::SimTelemetry StandSample() {
  sim::SimTelemetry sample;
  sample.SimTimeUtc = At(10, 0, 0);
  sample.Lat = 54.3776;
  sample.Lon = 18.4662;
  sample.AltFt = 489;
  sample.AglFt = 3.5;
  sample.HeadingTrue = 270;
  sample.TrackTrue = 268.5;
  sample.GroundSpeedKt = 2;
  sample.VerticalSpeedFpm = -10;
  sample.OnGround = true;
  sample.SimRate = 1;
  return sample;
}

/// Gdańsk to Amsterdam with `waypoints` route points.
inline sim::FlightPlan SamplePlan(std::vector<sim::PlanWaypoint> waypoints) {
  sim::FlightPlan plan;
  plan.Source = "simbrief";
  plan.OfpId = "42";
  plan.AirlineIcao = "KLM";
  plan.AirlineIata = "KL";
  plan.FlightNumber = "1692";
  plan.Origin = sim::PlanAirport{"EPGD", "GDN", "Gdansk", 54.3776, 18.4662, 489, 120};
  plan.Destination = sim::PlanAirport{"EHAM", "AMS", "Schiphol", 52.3086, 4.7639, -11, 120};
  plan.AircraftIcao = "B738";
  plan.Passengers = 162;
  plan.CruiseAltFt = 36000;
  plan.ScheduledOut = At(10, 30, 0);
  plan.PlannedAirSeconds = 5400;
  // The list moves into a shared constant, so copies of the plan refer to one route list.
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>(std::move(waypoints));
  return plan;
}

inline std::vector<sim::PlanWaypoint> ThreeWaypoints() {
  // The ends repeat the airports of SamplePlan, and the last point's 5400 equals its
  // PlannedAirSeconds, so route and plan agree.
  return {{"EPGD", 54.3776, 18.4662, 0, 489},
          {"RENEX", 54.2, 14.1, 1800, 36000},
          {"EHAM", 52.3086, 4.7639, 5400, -11}};
}

/// The core services over a manual clock, a fake simulator source, and a state builder whose
/// providers the test sets before calling MakeBuilder.
class StateFixture : public HubFixture {
 protected:
  // Disposes the hub while the source, the flight service and the other members still exist.
  ~StateFixture() override { simHub.Dispose(); }

  /// Makes `source` the hub's source and lets it deliver `sample`.
  void Deliver(const sim::SimTelemetry& sample) {
    // Switches just when another source, or none, is in place, so further samples don't count as a
    // source replacement.
    if (simHub.Current() != source) simHub.Switch([this] { return source; });
    source->Send(sample);
  }

  StateBuilder& MakeBuilder() {
    // A second call destroys the earlier builder, and references to it become invalid.
    builder.emplace(simHub, flight, *hub, settings, providers);
    return *builder;
  }

  // Members are built from top to bottom and destroyed in reverse, so keep each below what its
  // initialiser uses: settings needs temp and log, and flight needs simHub, simBrief and settings.
  aislewing::test::TempDir temp;
  aislewing::test::CapturedLog log;
  std::shared_ptr<aislewing::test::FakeHttpTransport> transport =
      std::make_shared<aislewing::test::FakeHttpTransport>();
  flight::SimBriefClient simBrief{HttpClient(transport, "1.2.3"), "https://simbrief.test"};
  flight::BridgeSettingsStore settings{temp.Path() / "data", log.MakeLogger("Settings")};
  sim::SimHub simHub{temp.Path() / "traces", clock, log.MakeLogger("SimHub")};
  std::shared_ptr<sim::test::FakeSource> source =
      std::make_shared<sim::test::FakeSource>("Fake simulator", sim::SimSourceKind::Msfs);
  flight::FlightService flight{simHub, simBrief, settings, {}, clock, log.MakeLogger("Flight")};
  StateBuilder::Providers providers;
  std::optional<StateBuilder> builder;
};

}  // namespace aislewing::hub::test
