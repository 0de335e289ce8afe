#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"
#include "hub/SeatInfo.hpp"

namespace aislewing::hub {

/// Body of "command" (bridge to one seat): an order from the bridge window.
struct CommandBody {
  /// "assign", "reload", "bench" or "disconnect".
  std::string Action;
  /// The new assignment with "assign"; none with the other actions.
  std::optional<SeatInfo> Seat;
};
AISLEWING_WIRE_RECORD(CommandBody, Action, Seat)

}  // namespace aislewing::hub
