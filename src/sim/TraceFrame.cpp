/*
 * Prints a frame with its sample's full printed form nested inside.
 */
#include "sim/TraceFrame.hpp"

#include <ostream>

namespace aislewing::sim {

std::ostream& operator<<(std::ostream& os, const TraceFrame& value) {
  return os << "TraceFrame { Rt = " << value.Rt << ", F = " << value.F << " }";
}

}  // namespace aislewing::sim
