#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Body of "hello" (seat to bridge): who the seat is and what it asks for. Every member may be
/// missing from the message; the hub applies its own defaults and checks.
struct HelloBody {
  /// The device's own stable identifier; the hub accepts 1 to 64 UTF-16 code units.
  std::optional<std::string> DeviceId;
  std::optional<std::string> Seat;
  std::optional<std::string> CabinClass;
  /// "portal"; anything else counts as "seatback".
  std::optional<std::string> ClientType;
  /// The hub uses "en" when it is missing or empty.
  std::optional<std::string> Language;
  std::optional<std::string> UserAgent;
  bool MediaUnlocked = false;
};
AISLEWING_WIRE_RECORD(HelloBody, DeviceId, Seat, CabinClass, ClientType, Language, UserAgent,
                      MediaUnlocked)

}  // namespace aislewing::hub
