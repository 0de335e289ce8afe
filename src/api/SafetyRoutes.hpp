#pragma once

#include "api/RouteTable.hpp"
#include "ife/SafetyVideoService.hpp"

namespace aislewing::api {

/// The bridge window's safety-video commands (admin group): start, stop and re-check.
struct SafetyRoutes {
  SafetyRoutes() = delete;

  /// The service must outlive the route table.
  static void Map(RouteTable::Group& admin, ife::SafetyVideoService& safety);
};

}  // namespace aislewing::api
