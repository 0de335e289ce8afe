#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/Shared.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "flight/FlightSnapshot.hpp"
#include "hub/AdminStateBody.hpp"
#include "ife/AirportsState.hpp"
#include "hub/BootBody.hpp"
#include "ife/BrandingAssetsBody.hpp"
#include "destination/CityWeatherState.hpp"
#include "hub/ClientHub.hpp"
#include "destination/DestinationState.hpp"
#include "hub/FlightBody.hpp"
#include "destination/GuideState.hpp"
#include "pois/PoisState.hpp"
#include "hub/PositionBody.hpp"
#include "hub/RoutePoint.hpp"
#include "ife/SafetyBody.hpp"
#include "hub/SimStatus.hpp"
#include "hub/StateBody.hpp"
#include "sim/FlightPlan.hpp"
#include "sim/ISimSource.hpp"
#include "sim/SimConnection.hpp"
#include "sim/SimHub.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::hub {

/// Gathers the state of the whole bridge into the bodies screens receive: the seats' StateBody in
/// a full build ("snapshot") and a light build ("state"), the aircraft position ("pos") and the
/// bridge window's AdminStateBody ("admin-state"). It keeps nothing between calls: every build
/// asks each service for its current value, at that moment, and copies it into new records.
///
/// Threading: every member may be called from any thread at once (the publisher's tick and the
/// websocket routes' first messages). Each service answers under its own lock, one after the
/// other, so a body is not one atomic picture of the bridge.
class StateBuilder {
 public:
  using TelemetryPtr = std::shared_ptr<const sim::SimTelemetry>;

  /// The parts of the state that services outside the core give. Each may be left empty while
  /// its service does not run; an empty provider stands for "no data" and its member is null.
  struct Providers {
    /// The resolved IFE of the flight (the state's Fit in a full build, the admin Resolution).
    std::function<contract::Shared<registry::Resolution>()> Resolution;
    /// The points-of-interest state for the latest sample (or none) and the distance flown from
    /// the origin in km (or none).
    std::function<std::optional<pois::PoisState>(const TelemetryPtr& sample,
                                           std::optional<double> flownKm)>
        Pois;
    /// Place photos downloaded since start; replaces the Photos count of the Pois answer.
    std::function<std::int32_t()> PhotoDownloads;
    std::function<std::optional<destination::DestinationState>()> Destination;
    /// Path of the served web client's module script; none while no client folder is served.
    std::function<std::optional<std::string>()> ClientBuild;
    std::function<std::optional<ife::SafetyBody>()> Safety;
    std::function<std::optional<ife::BrandingAssetsBody>()> BrandingAssets;
    std::function<std::optional<BootBody>()> Boot;
    std::function<std::optional<ife::AirportsState>()> Airports;
    /// Never null in the state: without a provider the member keeps its empty value.
    std::function<destination::CityWeatherState()> CityWeather;
    std::function<std::optional<destination::GuideState>()> Guide;
    /// The bridge window's registry counts and safety-video view (admin state only).
    std::function<std::optional<ife::RegistrySummary>()> Registry;
    std::function<std::optional<ife::SafetyAdminBody>()> SafetyAdmin;
  };

  /// The services must outlive the builder.
  StateBuilder(sim::SimHub& simHub, flight::FlightService& flight, ClientHub& clients,
               flight::BridgeSettingsStore& settings, Providers providers = {});

  /// The seats' state. The full build also fills Route, Fit and Track, which are asked for only
  /// then. Throws what a service throws (an unreadable settings file).
  StateBody BuildState(bool full) const;
  /// "snapshot" with a full build, encoded once. Throws JsonWriteError for a value that is not
  /// finite, and then no message exists.
  std::shared_ptr<const std::string> SnapshotMessage() const;
  /// The latest sample's position; none before the current source's first sample.
  std::optional<PositionBody> Position() const;
  AdminStateBody AdminState() const;
  /// "admin-state", encoded once; throws as SnapshotMessage.
  std::shared_ptr<const std::string> AdminStateMessage() const;

  /// The source's status: kind and name ("none" and "No sim source" without one), the hub's
  /// connection in lower case, and the sample's pause (only while connected), rate and time.
  static SimStatus Sim(const sim::ISimSource* source, sim::SimConnection connection,
                       const sim::SimTelemetry* sample);
  /// The flight service's snapshot as seats see it.
  static FlightBody Flight(const flight::FlightSnapshot& snapshot);
  /// The plan's route for the moving map: none without a plan; the waypoints when the route has
  /// two or more; else the origin and destination airports.
  static contract::Shared<std::vector<RoutePoint>> Route(
      const std::optional<sim::FlightPlan>& plan);
  static PositionBody PositionOf(const sim::SimTelemetry& sample);

 private:
  sim::SimHub& simHub_;
  flight::FlightService& flight_;
  ClientHub& clients_;
  flight::BridgeSettingsStore& settings_;
  const Providers providers_;
};

}  // namespace aislewing::hub
