#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "api/CoreServices.hpp"
#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"
#include "flight/FlightPhase.hpp"

namespace aislewing::api {

/// The bridge window's flight and boot commands under /api/admin: SimBrief import, clear plan,
/// force phase, departure, boarding and boot skip.
struct FlightRoutes {
  FlightRoutes() = delete;

  static constexpr std::string_view UnknownPhase = "Unknown phase ";
  static constexpr std::string_view DepartureRefused =
      "The departure has already fired for this flight, or there's no sim data.";

  static void Map(RouteTable::Group& admin, std::shared_ptr<const CoreServices> services,
                  WaitingWork& waiting);
  /// The phase of that exact name, white space around it ignored; none otherwise.
  static std::optional<flight::FlightPhase> ParsePhase(std::string_view text);
};

}  // namespace aislewing::api
