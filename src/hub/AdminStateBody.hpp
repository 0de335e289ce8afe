#pragma once

#include <ostream>
#include <vector>

#include "contract/Shared.hpp"
#include "contract/WireRecord.hpp"
#include "hub/BridgeInfo.hpp"
#include "hub/ClientEntry.hpp"
#include "hub/FlightBody.hpp"
#include "hub/SimStatus.hpp"
#include "hub/StateBody.hpp"
#include "sim/SimAircraft.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::hub {

/// Stand-in for a part of the bridge window's state whose record the admin API brings (playback,
/// mock flight, replay, recorder, registry summary, safety-video checks, aircraft profile). Until
/// then the member is written as null; each such member of AdminStateBody is replaced by its own
/// record there, and StateBuilder::AdminState fills it.
struct PendingAdminPart {
  friend bool operator==(const PendingAdminPart&, const PendingAdminPart&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PendingAdminPart&) { return os; }
};
inline void WriteJson(JsonWriter& writer, const PendingAdminPart&) {
  writer.Null();
}
inline void ReadJson(const JsonValue&, PendingAdminPart&) {}

/// Body of "admin-state": everything the bridge window shows, built fresh for each message by
/// StateBuilder::AdminState. All fourteen members are written, in this order, nulls included.
struct AdminStateBody {
  BridgeInfo Bridge;
  SimStatus Sim;
  /// The aircraft the current source reports; none without a source or before it reported one.
  std::optional<sim::SimAircraft> Aircraft;
  /// The current source's latest sample; none before its first.
  contract::Shared<sim::SimTelemetry> Telemetry;
  PendingAdminPart Playback;
  PendingAdminPart Mock;
  PendingAdminPart Replay;
  PendingAdminPart Recorder;
  FlightBody Flight;
  /// Every device the client hub knows, in its order.
  std::vector<ClientEntry> Clients;
  contract::Shared<PendingResolution> Resolution;
  PendingAdminPart Registry;
  PendingAdminPart Safety;
  PendingAdminPart Profile;
};
AISLEWING_WIRE_RECORD(AdminStateBody, Bridge, Sim, Aircraft, Telemetry, Playback, Mock, Replay,
                      Recorder, Flight, Clients, Resolution, Registry, Safety, Profile)

}  // namespace aislewing::hub
