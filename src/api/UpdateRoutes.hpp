#pragma once

#include <memory>

#include "api/IUpdateApi.hpp"
#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"

namespace aislewing::api {

/// GET /api/admin/update and POST .../update/check, .../update/install, .../update/dismiss:
/// every answer is the update state after the request's step. A POST body is never read. The
/// check answers later, from `waiting`; the others at once. Both must outlive the table.
struct UpdateRoutes {
  UpdateRoutes() = delete;

  static void Map(RouteTable::Group& admin, std::shared_ptr<IUpdateApi> updates,
                  WaitingWork& waiting);
};

}  // namespace aislewing::api
