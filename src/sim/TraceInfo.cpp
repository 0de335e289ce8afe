/*
 * Prints a trace file's list entry as a single record, with the size in plain bytes.
 */
#include "sim/TraceInfo.hpp"

#include <ostream>

namespace aislewing::sim {

std::ostream& operator<<(std::ostream& os, const TraceInfo& value) {
  return os << "TraceInfo { File = " << value.File << ", SizeBytes = " << value.SizeBytes
            << ", Modified = " << value.Modified << " }";
}

}  // namespace aislewing::sim
