#include "flight/CabinState.hpp"

#include <ostream>

#include "flight/detail/Records.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, const CabinState& value) {
  using detail::PrintField;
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
