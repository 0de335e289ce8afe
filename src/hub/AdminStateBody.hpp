#pragma once

#include <optional>
#include <vector>

#include "contract/Shared.hpp"
#include "common/WireRecord.hpp"
#include "hub/BridgeInfo.hpp"
#include "hub/ClientEntry.hpp"
#include "hub/FlightBody.hpp"
#include "hub/MockInfo.hpp"
#include "hub/PlaybackInfo.hpp"
#include "hub/ProfileInfoBody.hpp"
#include "hub/RecorderInfo.hpp"
#include "ife/RegistrySummary.hpp"
#include "hub/ReplayInfo.hpp"
#include "ife/SafetyAdminBody.hpp"
#include "hub/SimStatus.hpp"
#include "hub/StateBody.hpp"
#include "sim/SimAircraft.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::hub {

/// Body of "admin-state": everything the bridge window shows, built fresh for each message by
/// StateBuilder::AdminState. All fourteen members are written, in this order, nulls included.
struct AdminStateBody {
  BridgeInfo Bridge;
  SimStatus Sim;
  /// The aircraft the current source reports; none without a source or before it reported one.
  std::optional<sim::SimAircraft> Aircraft;
  /// The current source's latest sample; none before its first.
  contract::Shared<sim::SimTelemetry> Telemetry;
  /// The speed controls; only while the mock flight or a trace replay runs.
  std::optional<PlaybackInfo> Playback;
  /// Only while the mock flight runs.
  std::optional<MockInfo> Mock;
  /// Only while a trace replay runs.
  std::optional<ReplayInfo> Replay;
  /// Only while a trace recording runs.
  std::optional<RecorderInfo> Recorder;
  FlightBody Flight;
  /// Every device the client hub knows, in its order.
  std::vector<ClientEntry> Clients;
  /// The flight's resolution report; null until the resolution service gives one.
  contract::Shared<registry::Resolution> Resolution;
  /// The package service's counts; null until that service gives them.
  std::optional<ife::RegistrySummary> Registry;
  /// The safety-video service's view; null until that service gives it.
  std::optional<ife::SafetyAdminBody> Safety;
  /// The aircraft profile in use; none when the loaded aircraft has none.
  std::optional<ProfileInfoBody> Profile;
};
AISLEWING_WIRE_RECORD(AdminStateBody, Bridge, Sim, Aircraft, Telemetry, Playback, Mock, Replay,
                      Recorder, Flight, Clients, Resolution, Registry, Safety, Profile)

}  // namespace aislewing::hub
