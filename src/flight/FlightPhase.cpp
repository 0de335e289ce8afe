/*
 * Writes a phase to a stream as its name text.
 */
#include "flight/FlightPhase.hpp"

#include <ostream>

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, FlightPhase phase) {
  return os << FlightPhaseName(phase);
}

}  // namespace aislewing::flight
