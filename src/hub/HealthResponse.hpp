#pragma once

#include <cstdint>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The answer of the health probe. The member name "bridgeVersion" is how a starting bridge
/// recognises a copy of itself on a busy port.
struct HealthResponse {
  /// Always "ok".
  std::string Status = "ok";
  /// The websocket protocol version, always 1.
  std::int32_t ProtocolVersion = 1;
  std::string BridgeVersion;
  /// Open seat connections; bridge windows are not counted.
  std::int32_t Clients = 0;
  /// A web-client folder was found at start.
  bool ClientRoot = false;
};
AISLEWING_WIRE_RECORD(HealthResponse, Status, ProtocolVersion, BridgeVersion, Clients, ClientRoot)

}  // namespace aislewing::hub
