/*
 * Merges an airline's hubs and destinations into one list of distinct codes, looks each up in the
 * airport table and marks the hubs. Codes the table doesn't know are left out, and without a known
 * non-hub airport there is no network.
 */
#include "ife/RouteNetwork.hpp"

#include <string>
#include <unordered_set>

#include "common/Text.hpp"

namespace aislewing::ife {

std::optional<NetworkBody> RouteNetwork::Build(const registry::Resolution& resolution,
                                               const registry::Registries& registries,
                                               const registry::AirportTable* airports) {
  if (airports == nullptr || !resolution.Airline) return std::nullopt;
  const auto airline = registries.FindAirline(resolution.Airline->Key);
  if (!airline || !airline->Entry.Network) return std::nullopt;
  const auto& network = *airline->Entry.Network;

  using CodeSet = std::unordered_set<std::string, Text::IgnoreCaseHash, Text::IgnoreCaseEqual>;
  // Compared ignoring case, so a hub's spelling needn't match the table's.
  CodeSet hubs;
  if (network.Hubs) hubs.insert(network.Hubs->begin(), network.Hubs->end());
  std::vector<std::string> codes;
  CodeSet seen;
  for (const auto* list : {&network.Hubs, &network.Destinations}) {
    if (!*list) continue;
    for (const auto& code : **list) {
      // Hubs come first and the first spelling wins: hub AAAA with destinations aaaa and BBBB
      // leaves AAAA, BBBB.
      if (seen.insert(code).second) codes.push_back(code);
    }
  }

  NetworkBody body;
  body.AirlineIcao = resolution.Airline->Icao;
  bool anyDestination = false;
  for (const auto& code : codes) {
    auto found = airports->Find(code);
    if (!found) continue;
    // Read before found->Icao is moved into the body below.
    const bool hub = hubs.contains(found->Icao);
    anyDestination = anyDestination || !hub;
    body.Airports.push_back({std::move(found->Icao), std::move(found->Iata), std::move(found->Name),
                             std::move(found->City), std::move(found->Country), found->Lat,
                             found->Lon, hub});
  }
  if (!anyDestination) return std::nullopt;
  body.Attribution.emplace_back(AttributionLine);
  return body;
}

}  // namespace aislewing::ife
