/*
 * Prints a trace header as a single record, its aircraft last.
 */
#include "sim/TraceHeader.hpp"

#include <ostream>

namespace aislewing::sim {

std::ostream& operator<<(std::ostream& os, const TraceHeader& value) {
  os << "TraceHeader { Format = " << value.Format << ", Version = " << value.Version
     << ", Source = " << value.Source << ", SourceName = " << value.SourceName
     << ", RecordedAt = " << value.RecordedAt << ", Aircraft = ";
  // Without an aircraft, nothing stands between the equals sign and the closing brace.
  if (value.Aircraft) os << *value.Aircraft;
  return os << " }";
}

}  // namespace aislewing::sim
