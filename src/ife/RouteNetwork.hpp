#pragma once

#include <optional>
#include <string_view>

#include "ife/NetworkBody.hpp"
#include "registry/AirportTable.hpp"
#include "registry/Registries.hpp"
#include "registry/Resolution.hpp"

namespace aislewing::ife {

/// Builds the resolved airline's route network from its registry entry and the airport table.
struct RouteNetwork {
  RouteNetwork() = delete;

  static constexpr std::string_view AttributionLine = "Airports: OurAirports, public domain";

  /// None when the flight has no route map: no airport table, no airline, no network, or no
  /// airport of it that is not a hub.
  static std::optional<NetworkBody> Build(const registry::Resolution& resolution,
                                          const registry::Registries& registries,
                                          const registry::AirportTable* airports);
};

}  // namespace aislewing::ife
