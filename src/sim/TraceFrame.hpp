#pragma once

#include <cstdint>
#include <iosfwd>

#include "sim/SimTelemetry.hpp"

namespace aislewing::sim {

/// One recorded sample of a trace file.
struct TraceFrame {
  /// Milliseconds since the recorder was created, truncated.
  std::int64_t Rt = 0;
  SimTelemetry F;

  friend bool operator==(const TraceFrame&, const TraceFrame&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TraceFrame& value);
};

}  // namespace aislewing::sim
