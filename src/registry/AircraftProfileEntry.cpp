/*
 * Turns the records of an aircraft profile into text of the form "Type { Field = value, ... }" for
 * stream output. Each operator writes its own braces and labels and hands optional members to
 * PrintField, while plain strings go straight to the stream. An entry's nested records, such as
 * Match or Power, are passed on in the same way, so each type's layout stays in one place.
 */
#include "registry/AircraftProfileEntry.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::registry {

std::ostream& operator<<(std::ostream& os, const ProfileMatch& value) {
  os << "ProfileMatch { TitleContains = ";
  PrintField(os, value.TitleContains);
  os << ", PathContains = ";
  PrintField(os, value.PathContains);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ProfileVariable& value) {
  os << "ProfileVariable { Source = ";
  PrintField(os, value.Source);
  os << ", Variable = ";
  PrintField(os, value.Variable);
  os << ", OnAbove = ";
  PrintField(os, value.OnAbove);
  os << ", ValueMap = ";
  PrintField(os, value.ValueMap);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ProfileDoors& value) {
  os << "ProfileDoors { Main = ";
  PrintField(os, value.Main);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ProfileSigns& value) {
  os << "ProfileSigns { Seatbelt = ";
  PrintField(os, value.Seatbelt);
  os << ", NoSmoking = ";
  PrintField(os, value.NoSmoking);
  os << ", NoSmokingLabel = ";
  // The label is raw JSON with two ways of holding nothing, undefined and null. Both print nothing
  // after the equals sign.
  if (!value.NoSmokingLabel.IsUndefined() && !value.NoSmokingLabel.IsNull()) {
    os << value.NoSmokingLabel;
  }
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ProfileWatch& value) {
  os << "ProfileWatch { Variable = " << value.Variable << ", Note = ";
  PrintField(os, value.Note);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const AircraftProfileEntry& value) {
  // Labels and order are written out by hand here, whereas the defaulted comparison picks up new
  // members by itself. A member added to the struct must also be added to this list, or two
  // unequal entries could print the same text.
  os << "AircraftProfileEntry { Id = " << value.Id << ", Name = ";
  PrintField(os, value.Name);
  os << ", Match = ";
  PrintField(os, value.Match);
  os << ", IcaoType = ";
  PrintField(os, value.IcaoType);
  os << ", AircraftVersion = ";
  PrintField(os, value.AircraftVersion);
  os << ", VerifiedBy = ";
  PrintField(os, value.VerifiedBy);
  os << ", Power = ";
  PrintField(os, value.Power);
  os << ", Doors = ";
  PrintField(os, value.Doors);
  os << ", Signs = ";
  PrintField(os, value.Signs);
  os << ", Overrides = ";
  PrintField(os, value.Overrides);
  os << ", Plugin = ";
  PrintField(os, value.Plugin);
  os << ", Source = ";
  PrintField(os, value.Source);
  os << ", LastVerified = ";
  PrintField(os, value.LastVerified);
  os << ", Confidence = ";
  PrintField(os, value.Confidence);
  os << ", Notes = ";
  PrintField(os, value.Notes);
  os << ", Watch = ";
  PrintField(os, value.Watch);
  os << ", IfeSwitch = ";
  PrintField(os, value.IfeSwitch);
  return os << " }";
}

}  // namespace aislewing::registry
