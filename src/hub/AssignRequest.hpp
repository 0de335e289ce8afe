#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The bridge window's new assignment for one device; a member left out keeps its value (a seat
/// left out keeps the device's seat).
struct AssignRequest {
  std::optional<std::string> Seat;
  std::optional<std::string> CabinClass;
  std::optional<std::string> Language;
};
AISLEWING_WIRE_RECORD(AssignRequest, Seat, CabinClass, Language)

}  // namespace aislewing::hub
