#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"
#include "hub/SeatInfo.hpp"

namespace aislewing::hub {

/// Body of "welcome" (bridge to seat): the answer to a hello.
struct WelcomeBody {
  /// This connection's identifier: 36-character lower-case hyphenated GUID.
  std::string ClientId;
  /// The assignment now held for the device.
  SeatInfo Seat;
  /// The label asked for and refused because another device of the same client type holds it.
  std::optional<std::string> TakenSeat;
};
AISLEWING_WIRE_RECORD(WelcomeBody, ClientId, Seat, TakenSeat)

}  // namespace aislewing::hub
