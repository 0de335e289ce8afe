/*
 * Gives a source kind its text in two spellings: lower-case names, which the trace recorder puts
 * in its header, and capitalised names for streams.
 */
#include "sim/SimSourceKind.hpp"

#include <ostream>

namespace aislewing::sim {

std::string_view ToLowerName(SimSourceKind kind) {
  switch (kind) {
    case SimSourceKind::None:
      return "none";
    case SimSourceKind::Mock:
      return "mock";
    case SimSourceKind::Replay:
      return "replay";
    case SimSourceKind::Msfs:
      return "msfs";
  }
  // A value outside the enumerators reads as "none" here.
  return "none";
}

std::ostream& operator<<(std::ostream& os, SimSourceKind kind) {
  switch (kind) {
    case SimSourceKind::None:
      return os << "None";
    case SimSourceKind::Mock:
      return os << "Mock";
    case SimSourceKind::Replay:
      return os << "Replay";
    case SimSourceKind::Msfs:
      return os << "Msfs";
  }
  // An unlisted value prints as its number, so a cast 7 gives "7".
  return os << static_cast<int>(kind);
}

}  // namespace aislewing::sim
