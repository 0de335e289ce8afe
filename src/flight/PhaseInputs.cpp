#include "flight/PhaseInputs.hpp"

#include <ostream>

#include "flight/detail/Records.hpp"

namespace aislewing::flight {

bool operator==(const PhaseInputs& a, const PhaseInputs& b) {
  using detail::NumbersEqual;
  return a.Cabin == b.Cabin && NumbersEqual(a.CruiseAltFt, b.CruiseAltFt) &&
         NumbersEqual(a.DestinationElevationFt, b.DestinationElevationFt) &&
         NumbersEqual(a.DistanceToDestinationNm, b.DistanceToDestinationNm);
}

std::ostream& operator<<(std::ostream& os, const PhaseInputs& value) {
  using detail::PrintField;
  os << "PhaseInputs { Cabin = " << value.Cabin << ", CruiseAltFt = ";
  PrintField(os, value.CruiseAltFt);
  os << ", DestinationElevationFt = ";
  PrintField(os, value.DestinationElevationFt);
  os << ", DistanceToDestinationNm = ";
  PrintField(os, value.DistanceToDestinationNm);
  return os << " }";
}

}  // namespace aislewing::flight
