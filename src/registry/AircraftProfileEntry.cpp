#include "registry/AircraftProfileEntry.hpp"

#include <ostream>

#include "registry/detail/Print.hpp"

namespace aislewing::registry {

using detail::PrintMember;

std::ostream& operator<<(std::ostream& os, const ProfileMatch& value) {
  os << "ProfileMatch { TitleContains = ";
  PrintMember(os, value.TitleContains);
  os << ", PathContains = ";
  PrintMember(os, value.PathContains);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ProfileVariable& value) {
  os << "ProfileVariable { Source = ";
  PrintMember(os, value.Source);
  os << ", Variable = ";
  PrintMember(os, value.Variable);
  os << ", OnAbove = ";
  PrintMember(os, value.OnAbove);
  os << ", ValueMap = ";
  PrintMember(os, value.ValueMap);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ProfileDoors& value) {
  os << "ProfileDoors { Main = ";
  PrintMember(os, value.Main);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ProfileSigns& value) {
  os << "ProfileSigns { Seatbelt = ";
  PrintMember(os, value.Seatbelt);
  os << ", NoSmoking = ";
  PrintMember(os, value.NoSmoking);
  os << ", NoSmokingLabel = ";
  if (!value.NoSmokingLabel.IsUndefined() && !value.NoSmokingLabel.IsNull()) {
    os << value.NoSmokingLabel;
  }
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ProfileWatch& value) {
  os << "ProfileWatch { Variable = " << value.Variable << ", Note = ";
  PrintMember(os, value.Note);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const AircraftProfileEntry& value) {
  os << "AircraftProfileEntry { Id = " << value.Id << ", Name = ";
  PrintMember(os, value.Name);
  os << ", Match = ";
  PrintMember(os, value.Match);
  os << ", IcaoType = ";
  PrintMember(os, value.IcaoType);
  os << ", AircraftVersion = ";
  PrintMember(os, value.AircraftVersion);
  os << ", VerifiedBy = ";
  PrintMember(os, value.VerifiedBy);
  os << ", Power = ";
  PrintMember(os, value.Power);
  os << ", Doors = ";
  PrintMember(os, value.Doors);
  os << ", Signs = ";
  PrintMember(os, value.Signs);
  os << ", Overrides = ";
  PrintMember(os, value.Overrides);
  os << ", Plugin = ";
  PrintMember(os, value.Plugin);
  os << ", Source = ";
  PrintMember(os, value.Source);
  os << ", LastVerified = ";
  PrintMember(os, value.LastVerified);
  os << ", Confidence = ";
  PrintMember(os, value.Confidence);
  os << ", Notes = ";
  PrintMember(os, value.Notes);
  os << ", Watch = ";
  PrintMember(os, value.Watch);
  os << ", IfeSwitch = ";
  PrintMember(os, value.IfeSwitch);
  return os << " }";
}

}  // namespace aislewing::registry
