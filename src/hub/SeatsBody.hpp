#pragma once

#include <vector>

#include "common/WireRecord.hpp"
#include "hub/TakenSeat.hpp"

namespace aislewing::hub {

/// Body of "seats" (bridge to one seat): every seat held by a device other than the receiver,
/// ordered by label ignoring case, then by client type.
struct SeatsBody {
  std::vector<TakenSeat> Taken;
};
AISLEWING_WIRE_RECORD(SeatsBody, Taken)

}  // namespace aislewing::hub
