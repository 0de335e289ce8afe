#pragma once

#include <optional>
#include <string>

#include "api/RouteTable.hpp"
#include "ife/PackageService.hpp"
#include "ife/ResolutionService.hpp"

namespace aislewing::api {

/// The bridge window's registry choices: the option lists, the hand-made overrides of the current
/// flight and the remembered meaning of an ambiguous airline code (admin group).
struct RegistryRoutes {
  RegistryRoutes() = delete;

  /// The services must outlive the route table.
  static void Map(RouteTable::Group& admin, ife::PackageService& packages,
                  ife::ResolutionService& resolution);

  /// GET /api/network: the resolved airline's route network, or 404 with no body.
  static void MapNetwork(RouteTable& routes, ife::PackageService& packages,
                         ife::ResolutionService& resolution);

  /// The key handed to the service: none when blank, else trimmed.
  static std::optional<std::string> ChoiceKey(const std::optional<std::string>& key);
};

}  // namespace aislewing::api
