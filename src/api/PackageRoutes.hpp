#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"
#include "ife/PackageInstaller.hpp"
#include "ife/PackageService.hpp"
#include "ife/RegistrySummary.hpp"

namespace aislewing::api {

/// The bridge window's package list and reload (admin group).
struct PackageRoutes {
  PackageRoutes() = delete;

  /// The reload answers later, from `waiting`. Both must outlive the route table.
  static void Map(RouteTable::Group& admin, ife::PackageService& packages, WaitingWork& waiting);

  /// Install and remove, for requests from the PC itself only; both answer later, from
  /// `waiting`. Both must outlive the route table.
  static void MapInstaller(RouteTable::Group& admin, ife::PackageInstaller& installer,
                           WaitingWork& waiting);

  /// The install route's body limit: what the installer accepts, so that an upload declared any
  /// larger is refused on its head, unread; the route answers that refusal with the installer's
  /// own size refusal.
  static constexpr std::size_t MaxInstallBodyBytes = ife::PackageInstaller::MaxUploadBytes;
  static constexpr std::string_view LocalOnlyMessage =
      "Packages can be installed and removed only in the bridge window on the PC that runs "
      "Aislewing.";

  /// "3 of 4 packages loaded, 1 errors, 0 warnings": the reload's answer.
  static std::string ReloadMessage(const ife::RegistrySummary& summary);
};

}  // namespace aislewing::api
