#pragma once

#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"
#include "ife/SafetyVideoService.hpp"

namespace aislewing::api {

/// The bridge window's safety-video commands (admin group): start, stop and re-check.
struct SafetyRoutes {
  SafetyRoutes() = delete;

  /// The check answers later, from `waiting`. Both must outlive the route table.
  static void Map(RouteTable::Group& admin, ife::SafetyVideoService& safety, WaitingWork& waiting);
};

}  // namespace aislewing::api
