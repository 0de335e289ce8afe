#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/CoreServices.hpp"
#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"
#include "hub/SignTestReport.hpp"

namespace aislewing::api {

/// The bridge window's controls of the simulator source under /api/admin: the trace list, the
/// source switch, playback, the mock flight's jump, announcement and restart, trace recording
/// and the cabin-sign test report.
struct SourceRoutes {
  SourceRoutes() = delete;

  static constexpr std::string_view KindMessage =
      "kind must be mock, msfs, replay (with file) or none";
  static constexpr std::string_view NoPlaybackMessage = "This source has no playback controls";
  static constexpr std::string_view NoMockMessage = "The mock flight isn't running";
  static constexpr std::string_view UnknownStep = "Unknown step ";
  /// Longest text of a sign-test report member written to the log, in UTF-16 code units; the
  /// rest is cut and marked.
  static constexpr std::size_t MaxSignTestText = 16384;

  static void Map(RouteTable::Group& admin, std::shared_ptr<const CoreServices> services,
                  WaitingWork& waiting);
  /// Writes the sign-test report to `log` at information level, within the log budget of the
  /// client's `address`: untrusted text with its control characters escaped (by the logger) and
  /// each member cut to MaxSignTestText.
  static void LogSignTest(ClientLogBudget& budget, std::string_view address, const Logger& log,
                          const hub::SignTestReport& report);
};

}  // namespace aislewing::api
