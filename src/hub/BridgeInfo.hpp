#pragma once

#include <cstdint>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The bridge process: version, start and uptime, open seat connections.
struct BridgeInfo {
  /// ProtocolInfo::BridgeVersion().
  std::string BridgeVersion;
  /// When the client hub was created, UTC.
  DateTimeOffset StartedAt;
  /// Seconds since StartedAt, rounded to 1 decimal (halves to even).
  double UptimeSeconds = 0;
  /// Open seat connections (bridge windows not counted; a seat before its hello counts).
  std::int32_t Clients = 0;
};
AISLEWING_WIRE_RECORD(BridgeInfo, BridgeVersion, StartedAt, UptimeSeconds, Clients)

}  // namespace aislewing::hub
