#pragma once

#include "api/RouteTable.hpp"
#include "ife/CreditsService.hpp"

namespace aislewing::api {

/// GET /api/credits: the credits page, built anew for each request.
struct CreditsRoutes {
  CreditsRoutes() = delete;

  /// The service must outlive the route table.
  static void Map(RouteTable& routes, const ife::CreditsService& credits);
};

}  // namespace aislewing::api
