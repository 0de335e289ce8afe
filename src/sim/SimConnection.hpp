#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace aislewing::sim {

/// How a source (or the hub) stands with its simulator.
enum class SimConnection : std::int32_t {
  /// No source, or the source cannot reach its simulator at all.
  Disconnected = 0,
  /// Source started with no data yet, or waiting for the simulator.
  Connecting = 1,
  Connected = 2,
  /// Connected, but no sample for more than 3 s; only the hub reports this.
  Stale = 3,
};

std::string_view ToString(SimConnection connection);

std::ostream& operator<<(std::ostream& os, SimConnection connection);

}  // namespace aislewing::sim
