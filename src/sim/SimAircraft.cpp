/*
 * Renders a SimAircraft as readable text, in which an unknown path leaves nothing between "Path =
 * " and the closing brace.
 */
#include "sim/SimAircraft.hpp"

#include <ostream>

namespace aislewing::sim {

std::ostream& operator<<(std::ostream& os, const SimAircraft& value) {
  os << "SimAircraft { Title = " << value.Title << ", AtcModel = " << value.AtcModel
     << ", AtcId = " << value.AtcId << ", Livery = " << value.Livery
     << ", Engines = " << value.Engines << ", Path = ";
  if (value.Path) os << *value.Path;
  return os << " }";
}

}  // namespace aislewing::sim
