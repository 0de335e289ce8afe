#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "contract/Shared.hpp"
#include "contract/TrackExport.hpp"
#include "common/WireRecord.hpp"
#include "ife/AirportsState.hpp"
#include "hub/BootBody.hpp"
#include "ife/BrandingAssetsBody.hpp"
#include "hub/BridgeInfo.hpp"
#include "destination/CityWeatherState.hpp"
#include "destination/DestinationState.hpp"
#include "hub/FlightBody.hpp"
#include "destination/GuideState.hpp"
#include "pois/PoisState.hpp"
#include "hub/RoutePoint.hpp"
#include "ife/SafetyBody.hpp"
#include "hub/SimStatus.hpp"
#include "registry/Resolution.hpp"
#include "sim/SimAircraft.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::hub {

/// The whole state a seat shows. The full build of a "snapshot" fills Route, Fit and Track; the
/// light build of a periodic "state" leaves those three empty. Large parts are held by shared
/// reference and compared by identity.
struct StateBody {
  BridgeInfo Bridge;
  SimStatus Sim;
  /// The aircraft the current source reports; none before it has reported one.
  std::optional<sim::SimAircraft> Aircraft;
  /// The current source's latest sample; none before its first.
  contract::Shared<sim::SimTelemetry> Telemetry;
  FlightBody Flight;
  contract::Shared<std::vector<RoutePoint>> Route;
  /// The flight's resolution report; filled only by the full build of a "snapshot".
  contract::Shared<registry::Resolution> Fit;
  contract::Shared<contract::TrackExport> Track;
  std::optional<pois::PoisState> Pois;
  /// None without a destination airport.
  std::optional<destination::DestinationState> Destination;
  /// Path of the web client's module script; none while no client folder is served.
  std::optional<std::string> ClientBuild;
  std::optional<ife::SafetyBody> Safety;
  std::optional<ife::BrandingAssetsBody> BrandingAssets;
  std::optional<BootBody> Boot;
  /// None without a flight plan.
  std::optional<ife::AirportsState> Airports;
  /// "performance" or "smooth".
  std::string MapRate = "performance";
  /// Always present: the seats show "no cities" rather than nothing.
  destination::CityWeatherState CityWeather;
  /// None without a destination airport.
  std::optional<destination::GuideState> Guide;
};
AISLEWING_WIRE_RECORD(StateBody, Bridge, Sim, Aircraft, Telemetry, Flight, Route, Fit, Track, Pois,
                      Destination, ClientBuild, Safety, BrandingAssets, Boot, Airports, MapRate,
                      CityWeather, Guide)

}  // namespace aislewing::hub
