#pragma once

#include <memory>

#include "api/CoreServices.hpp"
#include "api/RouteTable.hpp"
#include "hub/HealthResponse.hpp"

namespace aislewing::api {

/// GET /api/health, open to every address, and GET /api/admin/join.
struct HealthRoutes {
  HealthRoutes() = delete;

  static void Map(RouteTable& routes, RouteTable::Group& admin,
                  std::shared_ptr<const CoreServices> services);
  /// "ok", protocol 1, the bridge's version, the open seat connections and the client folder.
  static hub::HealthResponse Health(const CoreServices& services);
};

}  // namespace aislewing::api
