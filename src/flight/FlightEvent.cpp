/*
 * Prints a flight event as one line of text; Kind and SimTime are streamed directly, while the
 * optional members go through PrintField.
 */
#include "flight/FlightEvent.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, const FlightEvent& value) {
  os << "FlightEvent { Kind = " << value.Kind << ", SimTime = " << value.SimTime << ", From = ";
  PrintField(os, value.From);
  os << ", To = ";
  PrintField(os, value.To);
  os << ", Source = ";
  PrintField(os, value.Source);
  return os << " }";
}

}  // namespace aislewing::flight
