/*
 * Prints a snapshot on one line as a record and leaves the form of each value to PrintField. The
 * names and their order are written out by hand to follow the struct's declaration. A field added
 * to the struct joins the defaulted operator== by itself, but shows up in this text only once it
 * is added here too.
 */
#include "flight/FlightSnapshot.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, const FlightSnapshot& value) {
  os << "FlightSnapshot { Phase = ";
  PrintField(os, value.Phase);
  os << ", PhaseSince = ";
  PrintField(os, value.PhaseSince);
  os << ", Powered = ";
  PrintField(os, value.Powered);
  os << ", Cabin = ";
  PrintField(os, value.Cabin);
  os << ", ProfileName = ";
  PrintField(os, value.ProfileName);
  os << ", DepartureAt = ";
  PrintField(os, value.DepartureAt);
  os << ", DepartureSource = ";
  PrintField(os, value.DepartureSource);
  os << ", DepartureSkipped = ";
  PrintField(os, value.DepartureSkipped);
  os << ", TakeoffAt = ";
  PrintField(os, value.TakeoffAt);
  os << ", LandedAt = ";
  PrintField(os, value.LandedAt);
  os << ", Plan = ";
  PrintField(os, value.Plan);
  os << ", Info = ";
  PrintField(os, value.Info);
  os << ", PlanStatus = ";
  PrintField(os, value.PlanStatus);
  os << ", Importing = ";
  PrintField(os, value.Importing);
  os << ", Warnings = ";
  PrintField(os, value.Warnings);
  os << ", Signals = ";
  PrintField(os, value.Signals);
  return os << " }";
}

}  // namespace aislewing::flight
