#pragma once

#include <string>

#include "api/RouteTable.hpp"
#include "ife/PackageService.hpp"
#include "ife/RegistrySummary.hpp"

namespace aislewing::api {

/// The bridge window's package list and reload (admin group).
struct PackageRoutes {
  PackageRoutes() = delete;

  /// The service must outlive the route table.
  static void Map(RouteTable::Group& admin, ife::PackageService& packages);

  /// "3 of 4 packages loaded, 1 errors, 0 warnings": the reload's answer.
  static std::string ReloadMessage(const ife::RegistrySummary& summary);
};

}  // namespace aislewing::api
