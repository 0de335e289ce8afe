#pragma once

#include <cstdint>

namespace aislewing::hub {

/// Outcome of ClientHub::Assign.
enum class AssignResult : std::int32_t { Done = 0, UnknownDevice = 1, SeatTaken = 2 };

}  // namespace aislewing::hub
