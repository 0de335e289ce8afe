#pragma once

#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"
#include "ife/SafetyStatusBody.hpp"
#include "hub/SeatInfo.hpp"

namespace aislewing::hub {

/// One device of the bridge window's client list.
struct ClientEntry {
  /// The current connection's identifier while connected; "" otherwise.
  std::string ClientId;
  std::string DeviceId;
  SeatInfo Seat;
  /// At most 300 UTF-16 code units.
  std::optional<std::string> UserAgent;
  /// The device's network address, "?" when unknown.
  std::string Remote;
  bool Connected = false;
  DateTimeOffset ConnectedAt;
  DateTimeOffset LastSeen;
  bool MediaUnlocked = false;
  /// The device's last safety-video report.
  std::optional<ife::SafetyStatusBody> Safety;
  /// The last boot report while connected; false otherwise.
  bool Booting = false;
};
AISLEWING_WIRE_RECORD(ClientEntry, ClientId, DeviceId, Seat, UserAgent, Remote, Connected,
                      ConnectedAt, LastSeen, MediaUnlocked, Safety, Booting)

}  // namespace aislewing::hub
