#pragma once

#include "api/RouteTable.hpp"
#include "ife/AirportLayoutService.hpp"

namespace aislewing::api {

/// GET "/api/airports/{icao}": the held layout (200) or 404 with an empty body. The service must
/// outlive the route table.
void MapAirportRoutes(RouteTable& routes, ife::AirportLayoutService& airports);

}  // namespace aislewing::api
