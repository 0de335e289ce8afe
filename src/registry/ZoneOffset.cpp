/*
 * Prints a ZoneOffset as one line of text, with nothing after "Abbreviation = " when it has none.
 */
#include "registry/ZoneOffset.hpp"

#include <ostream>

namespace aislewing::registry {

std::ostream& operator<<(std::ostream& os, const ZoneOffset& value) {
  os << "ZoneOffset { Zone = " << value.Zone << ", UtcOffsetMinutes = " << value.UtcOffsetMinutes
     << ", Abbreviation = ";
  if (value.Abbreviation) os << *value.Abbreviation;
  return os << " }";
}

}  // namespace aislewing::registry
