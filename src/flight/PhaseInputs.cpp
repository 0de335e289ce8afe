/*
 * Compares and prints the values handed to the phase engine with a sample.
 */
#include "flight/PhaseInputs.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

// The numbers go through NumbersEqual because plain == makes NaN differ from itself, so two inputs
// holding the same NaN would look like a change.
bool operator==(const PhaseInputs& a, const PhaseInputs& b) {
  return a.Cabin == b.Cabin && NumbersEqual(a.CruiseAltFt, b.CruiseAltFt) &&
         NumbersEqual(a.DestinationElevationFt, b.DestinationElevationFt) &&
         NumbersEqual(a.DistanceToDestinationNm, b.DistanceToDestinationNm);
}

std::ostream& operator<<(std::ostream& os, const PhaseInputs& value) {
  os << "PhaseInputs { Cabin = " << value.Cabin << ", CruiseAltFt = ";
  PrintField(os, value.CruiseAltFt);
  os << ", DestinationElevationFt = ";
  PrintField(os, value.DestinationElevationFt);
  os << ", DistanceToDestinationNm = ";
  PrintField(os, value.DistanceToDestinationNm);
  return os << " }";
}

}  // namespace aislewing::flight
