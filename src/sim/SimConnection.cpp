/*
 * Names the connection states for text output, with the stream operator going through ToString.
 */
#include "sim/SimConnection.hpp"

#include <ostream>

namespace aislewing::sim {

std::string_view ToString(SimConnection connection) {
  switch (connection) {
    case SimConnection::Disconnected:
      return "Disconnected";
    case SimConnection::Connecting:
      return "Connecting";
    case SimConnection::Connected:
      return "Connected";
    case SimConnection::Stale:
      return "Stale";
  }
  // Reached only by a value outside the four enumerators, which then reads as disconnected.
  return "Disconnected";
}

std::ostream& operator<<(std::ostream& os, SimConnection connection) {
  return os << ToString(connection);
}

}  // namespace aislewing::sim
