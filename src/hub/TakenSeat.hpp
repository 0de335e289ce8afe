#pragma once

#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// One seat held by another device.
struct TakenSeat {
  std::string Seat;
  /// "portal" or "seatback" of the holder.
  std::string ClientType;
};
AISLEWING_WIRE_RECORD(TakenSeat, Seat, ClientType)

}  // namespace aislewing::hub
