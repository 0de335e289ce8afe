#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "api/Request.hpp"
#include "api/Result.hpp"
#include "common/ClientLogBudget.hpp"
#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "hub/ClientHub.hpp"
#include "hub/JoinInfo.hpp"
#include "hub/MediaSpikeTriggerState.hpp"
#include "hub/SyncSpikeState.hpp"
#include "ife/BootService.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::api {

/// The services behind the core endpoints, handed over once at start-up. Every referenced
/// service must outlive the route table; the handlers keep a copy of this record.
struct CoreServices {
  /// Appends one report posted to a report route as a line of `fileName` in `folder` of the data
  /// folder, logged with `label`, and answers the request (the host's report appender).
  using ReportAppend = std::function<Result(const Request& request, std::string_view folder,
                                            std::string_view fileName, std::string_view label)>;

  sim::SimHub& SimHub;
  flight::FlightService& Flight;
  flight::BridgeSettingsStore& Settings;
  hub::ClientHub& Clients;
  ife::BootService& Boot;
  /// The clock a mock flight of a SimBrief plan is dated by.
  const Clock& Time;
  /// The "Program" log category: sign-test reports, within LogBudget.
  Logger Log;
  ReportAppend AppendReport;
  /// Switches the simulator hub to the SimConnect source; empty: the hub's own "msfs" switch.
  std::function<void()> UseMsfs;
  /// The join addresses for the port chosen at start.
  std::function<hub::JoinInfo()> Join;
  /// A web-client folder was found at start.
  bool ClientRoot = false;
  /// The experiment states; both null when the experiments are off, and then neither the
  /// experiment routes nor their report routes exist.
  hub::MediaSpikeTriggerState* MediaSpike = nullptr;
  hub::SyncSpikeState* SyncSpike = nullptr;
  /// The budget of the log lines clients cause, by their address; none: one of the routes' own.
  std::shared_ptr<ClientLogBudget> LogBudget;
};

}  // namespace aislewing::api
