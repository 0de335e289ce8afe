#include "flight/FlightEvent.hpp"

#include <ostream>

#include "flight/detail/Records.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, const FlightEvent& value) {
  using detail::PrintField;
  os << "FlightEvent { Kind = " << value.Kind << ", SimTime = " << value.SimTime << ", From = ";
  PrintField(os, value.From);
  os << ", To = ";
  PrintField(os, value.To);
  os << ", Source = ";
  PrintField(os, value.Source);
  return os << " }";
}

}  // namespace aislewing::flight
