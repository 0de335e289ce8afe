/*
 * Turns the current values of the simulator, flight, client and settings services into the records
 * sent to screens. BuildState and AdminState take the sample and the source once, pass them
 * through the shared Sim and Flight converters and fill the rest from the providers; the two
 * message methods have the client hub encode the result. The converters are static and work on
 * their arguments alone, so a null source, a missing plan or a short route is settled there.
 */
#include "hub/StateBuilder.hpp"

#include <utility>

#include "common/Text.hpp"
#include "contract/TrackExport.hpp"
#include "flight/FlightPhase.hpp"
#include "flight/MapRates.hpp"
#include "hub/AdminParts.hpp"
#include "sim/Geo.hpp"
#include "sim/SimSourceKind.hpp"

namespace aislewing::hub {

namespace {

// Tests the provider first, because calling an empty std::function throws std::bad_function_call.
// An empty provider and one without data give the same result, nullopt.
template <typename T>
std::optional<T> Ask(const std::function<std::optional<T>()>& provider) {
  if (!provider) return std::nullopt;
  return provider();
}

// The values are matched to PlanBody by position, so this order must follow its member order; two
// swapped neighbours of the same type would still compile. The last value is the number of
// waypoints, 0 when the plan has no route.
PlanBody PlanOf(const sim::FlightPlan& plan) {
  return PlanBody{plan.Source,
                  plan.OfpId,
                  plan.AirlineIcao,
                  plan.AirlineIata,
                  plan.FlightNumber,
                  plan.DisplayFlightNumber(),
                  plan.Origin,
                  plan.Destination,
                  plan.Alternate,
                  plan.AircraftIcao,
                  plan.Registration,
                  plan.Passengers,
                  plan.CruiseAltFt,
                  plan.ScheduledOut,
                  plan.ScheduledOff,
                  plan.ScheduledOn,
                  plan.ScheduledIn,
                  plan.PlannedAirSeconds,
                  plan.Route ? static_cast<std::int32_t>(plan.Route->size()) : 0};
}

}  // namespace

StateBuilder::StateBuilder(sim::SimHub& simHub, flight::FlightService& flight, ClientHub& clients,
                           flight::BridgeSettingsStore& settings, Providers providers)
    : simHub_(simHub),
      flight_(flight),
      clients_(clients),
      settings_(settings),
      providers_(std::move(providers)) {}

StateBody StateBuilder::BuildState(bool full) const {
  // The services are asked in a fixed order; the sample and the source are read once so that
  // every member of one body speaks of the same sample.
  const TelemetryPtr sample = simHub_.Latest();
  // One flight snapshot serves the flight part, the route and the flown distance below, so that
  // these agree even if the plan changes during the build.
  const auto snapshot = flight_.Snapshot();
  const auto source = simHub_.Current();

  StateBody body;
  body.Bridge = clients_.BridgeInfo();
  body.Sim = Sim(source.get(), simHub_.Connection(), sample.get());
  if (source) body.Aircraft = source->Aircraft();
  body.Telemetry = sample;
  body.Flight = Flight(snapshot);
  if (full) {
    body.Route = Route(snapshot.Plan);
    if (providers_.Resolution) body.Fit = providers_.Resolution();
    body.Track = contract::MakeShared(contract::TrackExport{flight_.Track()});
  }
  if (providers_.Pois) {
    std::optional<double> flownKm;
    // The flight info and the distance in it may each be missing; the provider then gets no
    // distance rather than 0. The unit changes from nautical miles, so 100 of them become about
    // 185 km.
    if (snapshot.Info && snapshot.Info->DistanceFromOriginNm) {
      flownKm = *snapshot.Info->DistanceFromOriginNm * sim::Geo::KmPerNm;
    }
    body.Pois = providers_.Pois(sample, flownKm);
    // The count is replaced only in an answer that exists. Without a download provider, the count
    // that came with the answer stays.
    if (body.Pois && providers_.PhotoDownloads) body.Pois->Photos = providers_.PhotoDownloads();
  }
  body.Destination = Ask(providers_.Destination);
  body.ClientBuild = Ask(providers_.ClientBuild);
  body.Safety = Ask(providers_.Safety);
  body.BrandingAssets = Ask(providers_.BrandingAssets);
  body.Boot = Ask(providers_.Boot);
  body.Airports = Ask(providers_.Airports);
  body.MapRate = flight::MapRates::For(*settings_.Get());
  if (providers_.CityWeather) body.CityWeather = providers_.CityWeather();
  body.Guide = Ask(providers_.Guide);
  return body;
}

std::shared_ptr<const std::string> StateBuilder::SnapshotMessage() const {
  return clients_.Encode("snapshot", BuildState(true));
}

std::optional<PositionBody> StateBuilder::Position() const {
  const auto sample = simHub_.Latest();
  if (!sample) return std::nullopt;
  return PositionOf(*sample);
}

AdminStateBody StateBuilder::AdminState() const {
  const TelemetryPtr sample = simHub_.Latest();
  const auto source = simHub_.Current();

  AdminStateBody body;
  body.Bridge = clients_.BridgeInfo();
  body.Sim = Sim(source.get(), simHub_.Connection(), sample.get());
  if (source) body.Aircraft = source->Aircraft();
  body.Telemetry = sample;
  body.Playback = AdminParts::Playback(source.get());
  body.Mock = AdminParts::Mock(source.get());
  body.Replay = AdminParts::Replay(source.get());
  // The raw pointer is used within this one expression, for which the object Recorder() returns
  // stays alive.
  body.Recorder = AdminParts::Recorder(simHub_.Recorder().get());
  body.Flight = Flight(flight_.Snapshot());
  body.Clients = clients_.Entries();
  if (providers_.Resolution) body.Resolution = providers_.Resolution();
  body.Registry = Ask(providers_.Registry);
  body.Safety = Ask(providers_.SafetyAdmin);
  body.Profile = AdminParts::Profile(flight_.Profile(), sample.get());
  return body;
}

std::shared_ptr<const std::string> StateBuilder::AdminStateMessage() const {
  return clients_.Encode("admin-state", AdminState());
}

// Both pointers may be null. Without a source the status keeps its default kind and name; without
// a sample, pause, rate and time keep their defaults.
SimStatus StateBuilder::Sim(const sim::ISimSource* source, sim::SimConnection connection,
                            const sim::SimTelemetry* sample) {
  SimStatus status;
  if (source != nullptr) {
    status.Source = std::string(sim::ToLowerName(source->Kind()));
    status.SourceName = source->Name();
  }
  status.Connection = Text::ToLowerInvariant(sim::ToString(connection));
  if (sample != nullptr) {
    // A sample with Paused set counts only while connected; in any other connection state the
    // status says false.
    status.Paused = connection == sim::SimConnection::Connected && sample->Paused;
    status.Rate = sample->SimRate;
    status.SimTimeUtc = sample->SimTimeUtc;
  }
  return status;
}

FlightBody StateBuilder::Flight(const flight::FlightSnapshot& snapshot) {
  FlightBody body;
  if (snapshot.Phase) body.Phase = std::string(flight::FlightPhaseName(*snapshot.Phase));
  body.PhaseSince = snapshot.PhaseSince;
  body.Powered = snapshot.Powered;
  body.AircraftProfile = snapshot.ProfileName;
  body.Departure = DepartureBody{snapshot.DepartureAt.has_value(), snapshot.DepartureSource,
                                 snapshot.DepartureAt, snapshot.DepartureSkipped};
  body.TakeoffUtc = snapshot.TakeoffAt;
  body.LandedUtc = snapshot.LandedAt;
  if (snapshot.Plan) body.Plan = PlanOf(*snapshot.Plan);
  body.Info = snapshot.Info;
  body.PlanStatus = snapshot.PlanStatus;
  body.PlanImporting = snapshot.Importing;
  body.Warnings = snapshot.Warnings;
  const auto& signals = snapshot.Signals;
  // The fourth value is derived: true as soon as the list of PA sources holds one entry, false
  // when it is empty.
  body.Cabin = CabinBody{signals.Seatbelt,           signals.NoSmoking, signals.SignSource,
                         !signals.PaSources.empty(), signals.PaSources, signals.PaStuck};
  return body;
}

contract::Shared<std::vector<RoutePoint>> StateBuilder::Route(
    const std::optional<sim::FlightPlan>& plan) {
  if (!plan) return nullptr;
  std::vector<RoutePoint> points;
  // A line needs two points. A route of five waypoints gives those five and does not add the
  // airports; a route of one waypoint is dropped, and the two airports are used.
  if (plan->Route && plan->Route->size() >= 2) {
    points.reserve(plan->Route->size());
    for (const auto& waypoint : *plan->Route) {
      points.push_back(RoutePoint{waypoint.Ident, waypoint.Lat, waypoint.Lon});
    }
  } else {
    points = {RoutePoint{plan->Origin.Icao, plan->Origin.Lat, plan->Origin.Lon},
              RoutePoint{plan->Destination.Icao, plan->Destination.Lat, plan->Destination.Lon}};
  }
  return contract::MakeShared(std::move(points));
}

PositionBody StateBuilder::PositionOf(const sim::SimTelemetry& sample) {
  return PositionBody{
      sample.SimTimeUtc,  sample.Lat,       sample.Lon,           sample.AltFt,
      sample.HeadingTrue, sample.TrackTrue, sample.GroundSpeedKt, sample.VerticalSpeedFpm,
      sample.OnGround,    sample.Paused,    sample.SimRate};
}

}  // namespace aislewing::hub
