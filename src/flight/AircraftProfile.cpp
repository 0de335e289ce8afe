/*
 * Turns a registry entry into the profile used in flight and answers from it which aircraft it
 * fits and which variables it needs. From does all the clean-up once: absent parts become empty
 * lists or empty rules, and unusable doors and watch items are dropped. MatchKind, Label and LVars
 * then only read those fields.
 */
#include "flight/AircraftProfile.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"
#include "common/Text.hpp"

namespace aislewing::flight {

namespace {

// Both sides are upper-cased, so "a320" is found in "Airbus A320neo".
bool ContainsIgnoreCase(std::string_view text, std::string_view fragment) {
  return Text::ToUpperInvariant(text).find(Text::ToUpperInvariant(fragment)) != std::string::npos;
}

bool AnyOccursIn(const std::vector<std::string>& fragments, std::string_view text) {
  for (const auto& fragment : fragments) {
    if (ContainsIgnoreCase(text, fragment)) return true;
  }
  return false;
}

}  // namespace

AircraftProfile AircraftProfile::From(const registry::AircraftProfileEntry& entry,
                                      std::optional<std::string> package) {
  AircraftProfile profile;
  profile.Id = entry.Id;
  profile.Name = entry.Name;
  profile.IcaoType = entry.IcaoType;
  profile.AircraftVersion = entry.AircraftVersion;
  profile.LastVerified = entry.LastVerified;
  profile.Confidence = entry.Confidence;
  // A profile without a match part is kept but matches nothing.
  if (entry.Match) {
    profile.TitleContains = entry.Match->TitleContains.value_or(std::vector<std::string>{});
    profile.PathContains = entry.Match->PathContains.value_or(std::vector<std::string>{});
  }
  profile.Power = VariableRule::From(entry.Power);
  profile.IfeSwitch = VariableRule::From(entry.IfeSwitch);
  if (entry.Signs) {
    profile.Seatbelt = VariableRule::From(entry.Signs->Seatbelt);
    profile.NoSmoking = VariableRule::From(entry.Signs->NoSmoking);
  }
  if (entry.Doors && entry.Doors->Main) {
    for (const auto& door : *entry.Doors->Main) {
      // A door that yields no rule is left out, so positions in MainDoors can differ from those in
      // the entry.
      if (auto rule = VariableRule::From(door)) profile.MainDoors.push_back(std::move(*rule));
    }
  }
  // The first one present wins: VerifiedBy, then LastVerified, then empty text. Presence alone
  // decides, so an empty VerifiedBy still hides the date.
  profile.Verified = entry.VerifiedBy     ? *entry.VerifiedBy
                     : entry.LastVerified ? *entry.LastVerified
                                          : std::string();
  profile.Package = std::move(package);
  // Without a signs part a default JsonValue is passed, so that case is decided by the rule's own
  // reader too.
  profile.NoSmokingLabel =
      SignLabelRule::From(entry.Signs ? entry.Signs->NoSmokingLabel : JsonValue());
  if (entry.Watch) {
    for (const auto& item : *entry.Watch) {
      if (Text::IsNullOrWhiteSpace(item.Variable)) continue;
      // The entry is const, so the name is normalised in a copy; the item's other members are kept
      // as they are.
      auto copy = item;
      copy.Variable = VariableRule::NormalizeLVar(item.Variable);
      profile.Watch.push_back(std::move(copy));
    }
  }
  return profile;
}

SignLabelRule AircraftProfile::Label() const {
  return NoSmokingLabel ? *NoSmokingLabel : SignLabelRule::Default();
}

// The path is tried before the title, so an aircraft that fits both is reported as "path". A
// missing or empty path goes straight to the title.
std::optional<std::string> AircraftProfile::MatchKind(const sim::SimAircraft& aircraft) const {
  if (aircraft.Path && !aircraft.Path->empty() && AnyOccursIn(PathContains, *aircraft.Path)) {
    return "path";
  }
  if (AnyOccursIn(TitleContains, aircraft.Title)) return "title";
  return std::nullopt;
}

// Names come in a fixed order, signs first and watch items last, and a variable used by two rules
// is listed twice.
std::vector<std::string> AircraftProfile::LVars() const {
  std::vector<std::string> names;
  const auto addRule = [&](const std::optional<VariableRule>& rule) {
    if (rule && rule->IsLVar()) names.push_back(rule->Variable);
  };
  addRule(Seatbelt);
  addRule(NoSmoking);
  addRule(Power);
  addRule(IfeSwitch);
  for (const auto& door : MainDoors) {
    if (door.IsLVar()) names.push_back(door.Variable);
  }
  // Asks Label() and not the field, so a variable named by the default rule is included when the
  // profile has no label rule of its own.
  if (const auto label = Label(); label.Variable) names.push_back(*label.Variable);
  for (const auto& item : Watch) names.push_back(item.Variable);
  return names;
}

std::ostream& operator<<(std::ostream& os, const AircraftProfile& value) {
  os << "AircraftProfile { Id = " << value.Id << ", Name = ";
  PrintField(os, value.Name);
  os << ", TitleContains = ";
  PrintField(os, value.TitleContains);
  os << ", IcaoType = ";
  PrintField(os, value.IcaoType);
  os << ", Power = ";
  PrintField(os, value.Power);
  os << ", MainDoors = ";
  PrintField(os, value.MainDoors);
  os << ", Seatbelt = ";
  PrintField(os, value.Seatbelt);
  os << ", NoSmoking = ";
  PrintField(os, value.NoSmoking);
  os << ", Verified = " << value.Verified << ", AircraftVersion = ";
  PrintField(os, value.AircraftVersion);
  os << ", LastVerified = ";
  PrintField(os, value.LastVerified);
  os << ", Package = ";
  PrintField(os, value.Package);
  os << ", Confidence = ";
  PrintField(os, value.Confidence);
  os << ", NoSmokingLabel = ";
  PrintField(os, value.NoSmokingLabel);
  os << ", Watch = ";
  PrintField(os, value.Watch);
  os << ", PathContains = ";
  PrintField(os, value.PathContains);
  os << ", IfeSwitch = ";
  PrintField(os, value.IfeSwitch);
  return os << " }";
}

}  // namespace aislewing::flight
