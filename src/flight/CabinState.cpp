/*
 * Prints a cabin reading as one line of text in the form "CabinState { Name = value, ... }", with
 * PrintField rendering the optional members, so unknown readings need no branch here.
 */
#include "flight/CabinState.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, const CabinState& value) {
  os << "CabinState { ProfileId = ";
  PrintField(os, value.ProfileId);
  os << ", Powered = ";
  PrintField(os, value.Powered);
  os << ", MainDoorsOpen = ";
  PrintField(os, value.MainDoorsOpen);
  os << ", Seatbelt = ";
  PrintField(os, value.Seatbelt);
  os << ", NoSmoking = ";
  PrintField(os, value.NoSmoking);
  return os << " }";
}

}  // namespace aislewing::flight
