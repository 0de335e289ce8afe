#pragma once

#include <cstddef>
#include <memory>

#include "api/CoreServices.hpp"
#include "api/RouteTable.hpp"

namespace aislewing::api {

/// The report routes, through which clients hand in one JSON measurement each, and the
/// experiment routes of the media trigger and the shared video timeline. The map benchmark
/// report always exists; the experiment reports and routes only while the experiment states are
/// given.
struct ReportRoutes {
  ReportRoutes() = delete;

  /// The largest report body a report route reads.
  static constexpr std::size_t MaxReportBytes = 32768;
  static constexpr std::int32_t StartLeadMs = 3000;
  static constexpr std::int32_t ResumeLeadMs = 1500;

  static void Map(RouteTable& routes, RouteTable::Group& admin,
                  std::shared_ptr<const CoreServices> services);
};

}  // namespace aislewing::api
