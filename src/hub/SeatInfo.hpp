#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// A device's seat assignment as the bridge holds it.
struct SeatInfo {
  /// Normalised label (trimmed, upper case, at most 8 UTF-16 code units); none without a seat.
  std::optional<std::string> Seat;
  std::optional<std::string> CabinClass;
  /// "portal" or "seatback".
  std::string ClientType = "seatback";
  std::string Language = "en";
};
AISLEWING_WIRE_RECORD(SeatInfo, Seat, CabinClass, ClientType, Language)

}  // namespace aislewing::hub
