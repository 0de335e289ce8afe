#pragma once

#include <memory>
#include <string_view>

#include "api/CoreServices.hpp"
#include "api/RouteTable.hpp"

namespace aislewing::api {

/// The bridge window's commands for one seat device under /api/admin/clients/{deviceId}: assign,
/// reload, bench and disconnect. 404 for a device the hub does not know, 409 for a seat another
/// device holds.
struct ClientRoutes {
  ClientRoutes() = delete;

  static constexpr std::string_view UnknownDevice = "Unknown device";

  static void Map(RouteTable::Group& admin, std::shared_ptr<const CoreServices> services);
};

}  // namespace aislewing::api
