/*
 * Gathers the core endpoints into one table by calling each route set in turn. Routes that need
 * the admin guard get the shared group; health and reports get the plain table as well.
 */
#include "api/CoreRoutes.hpp"

#include <memory>
#include <string>

#include "api/BridgePageRoute.hpp"
#include "api/ClientRoutes.hpp"
#include "api/FlightRoutes.hpp"
#include "api/HealthRoutes.hpp"
#include "api/ReportRoutes.hpp"
#include "api/SettingsRoutes.hpp"
#include "api/SourceRoutes.hpp"

namespace aislewing::api {

void MapCoreRoutes(RouteTable& routes, const CoreServices& services, WaitingWork& waiting) {
  // One copy of the record serves all handlers, while its reference members still point to the
  // caller's services.
  const auto shared = std::make_shared<const CoreServices>(services);
  auto admin = routes.MapAdminGroup(std::string(AdminGroup));
  HealthRoutes::Map(routes, admin, shared);
  BridgePageRoute::Map(routes);
  SettingsRoutes::Map(admin, shared);
  FlightRoutes::Map(admin, shared, waiting);
  SourceRoutes::Map(admin, shared, waiting);
  ClientRoutes::Map(admin, shared);
  ReportRoutes::Map(routes, admin, shared);
}

}  // namespace aislewing::api
