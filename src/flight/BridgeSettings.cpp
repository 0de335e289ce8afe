/*
 * Prints a BridgeSettings as one record of the form "BridgeSettings { Name = value, ... }", with
 * the fields in declaration order and PrintField writing each value. A field added to the struct
 * must be added here by hand to show up.
 */
#include "flight/BridgeSettings.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, const BridgeSettings& value) {
  os << "BridgeSettings { SimBriefIdentity = ";
  PrintField(os, value.SimBriefIdentity);
  os << ", PaSources = ";
  PrintField(os, value.PaSources);
  os << ", CrewDemoMinutes = ";
  PrintField(os, value.CrewDemoMinutes);
  os << ", AirlineChoices = ";
  PrintField(os, value.AirlineChoices);
  os << ", BootLength = ";
  PrintField(os, value.BootLength);
  os << ", MapRate = ";
  PrintField(os, value.MapRate);
  os << ", Port = ";
  PrintField(os, value.Port);
  os << ", IgnoreCabinSigns = ";
  PrintField(os, value.IgnoreCabinSigns);
  os << ", IgnorePowerState = ";
  PrintField(os, value.IgnorePowerState);
  return os << " }";
}

}  // namespace aislewing::flight
