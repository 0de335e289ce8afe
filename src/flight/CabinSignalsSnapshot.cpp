/*
 * Prints the cabin signals as one line of text in the form "CabinSignalsSnapshot { Name = value,
 * ... }", leaving the rendering of optional and list values to the shared PrintField helper.
 */
#include "flight/CabinSignalsSnapshot.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, const CabinSignalsSnapshot& value) {
  os << "CabinSignalsSnapshot { Seatbelt = ";
  PrintField(os, value.Seatbelt);
  os << ", NoSmoking = ";
  PrintField(os, value.NoSmoking);
  os << ", SignSource = ";
  PrintField(os, value.SignSource);
  os << ", PaSources = ";
  PrintField(os, value.PaSources);
  os << ", PaStuck = ";
  PrintField(os, value.PaStuck);
  return os << " }";
}

}  // namespace aislewing::flight
