#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace aislewing::sim {

enum class SimSourceKind : std::int32_t { None = 0, Mock = 1, Replay = 2, Msfs = 3 };

/// The kind's name in lower case ("none", "mock", "replay", "msfs"), as trace names and headers
/// and the state body carry it.
std::string_view ToLowerName(SimSourceKind kind);

std::ostream& operator<<(std::ostream& os, SimSourceKind kind);

}  // namespace aislewing::sim
