/*
 * Orders the registry's aircraft profiles, picks the one that fits the loaded aircraft, and from
 * it works out what to read from the simulator and what a sample says about the cabin. The list
 * built by FromRegistry goes into Match, and the result, which may be null, can be passed to
 * WatchedLVars, DoorCount and ReadCabin, each of which has a fallback for null. The matched
 * pointer refers into the list, so the list must outlive it.
 */
#include "flight/AircraftProfiles.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/Text.hpp"
#include "flight/CabinSignals.hpp"
#include "flight/detail/Numbers.hpp"

namespace aislewing::flight {

namespace {

// The PA names here repeat AislewingPaLVar and CabbyPaLVar of CabinSignals and must stay in step
// with them, or CabinSignals::Update would look for variables nobody subscribed to.
const char* const GroundServiceAndPaLVars[] = {
    "L:FSDT_GSX_BOARDING_STATE", "L:FSDT_GSX_DEBOARDING_STATE",      "L:FSDT_GSX_DEPARTURE_STATE",
    "L:AISLEWING_PA_ACTIVE",     "L:CABBY_ANNOUNCEMENT_IN_PROGRESS", "L:SIAI_INTERCOM_PTT",
};

// Of the rules that exist: the first that reads off gives off; any unknown gives unknown.
std::optional<bool> AllOn(std::initializer_list<const std::optional<VariableRule>*> rules,
                          const sim::SimTelemetry& sample) {
  bool any = false;
  bool unknown = false;
  for (const auto* rule : rules) {
    if (!*rule) continue;
    any = true;
    const auto on = (*rule)->IsOn(sample);
    // An off rule settles the result even after an unknown one: unknown then off gives false,
    // while on then unknown gives none.
    if (on == false) return false;
    if (!on) unknown = true;
  }
  // With no rule at all the answer is unknown, not on, so a profile without power rules makes no
  // claim about power.
  if (!any || unknown) return std::nullopt;
  return true;
}

std::optional<bool> IsOn(const std::optional<VariableRule>& rule, const sim::SimTelemetry& sample) {
  return rule ? rule->IsOn(sample) : std::nullopt;
}

}  // namespace

std::vector<AircraftProfile> AircraftProfiles::FromRegistry(
    const registry::Registries& registries) {
  std::vector<const registry::Sourced<registry::AircraftProfileEntry>*> ordered;
  ordered.reserve(registries.AircraftProfiles.size());
  for (const auto& [key, entry] : registries.AircraftProfiles) ordered.push_back(&entry);
  // Match takes the first hit, so this order decides which of several fitting profiles wins. The
  // id comparison makes ties independent of the map's order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->Priority != b->Priority) return a->Priority > b->Priority;
    return Text::CompareOrdinal(a->Entry.Id, b->Entry.Id) < 0;
  });
  std::vector<AircraftProfile> profiles;
  profiles.reserve(ordered.size());
  for (const auto* entry : ordered)
    profiles.push_back(AircraftProfile::From(entry->Entry, entry->Package));
  return profiles;
}

const AircraftProfile* AircraftProfiles::Match(const std::vector<AircraftProfile>& profiles,
                                               const sim::SimAircraft* aircraft) {
  if (aircraft == nullptr) return nullptr;
  const AircraftProfile* byTitle = nullptr;
  for (const auto& profile : profiles) {
    const auto kind = profile.MatchKind(*aircraft);
    // A path hit ends the search even if an earlier profile matched by title, which is why a title
    // hit is only remembered until the list is exhausted.
    if (kind == "path") return &profile;
    if (kind == "title" && byTitle == nullptr) byTitle = &profile;
  }
  return byTitle;
}

std::vector<std::string> AircraftProfiles::WatchedLVars(const AircraftProfile* profile) {
  std::vector<std::string> names(std::begin(GroundServiceAndPaLVars),
                                 std::end(GroundServiceAndPaLVars));
  for (const auto& [position, receiving] : CabinSignals::IntercomPairs()) {
    names.push_back(position);
    names.push_back(receiving);
  }
  if (profile != nullptr) {
    for (auto& name : profile->LVars()) names.push_back(std::move(name));
  }
  std::unordered_set<std::string> seen;
  std::vector<std::string> unique;
  unique.reserve(names.size());
  for (auto& name : names) {
    // The set copies the name before it is moved on, and the first occurrence keeps its place.
    if (seen.insert(name).second) unique.push_back(std::move(name));
  }
  return unique;
}

int AircraftProfiles::DoorCount(const AircraftProfile* profile) {
  int count = 4;
  if (profile == nullptr) return count;
  for (const auto& door : profile->MainDoors) {
    if (door.Source != "standard" || !door.Variable.starts_with(VariableRule::DoorPrefix)) continue;
    // A suffix that is not a number counts as door 0, which leaves the minimum of 4 in force.
    // Index 5 raises the count to 6.
    const auto index = detail::ParseInteger(
                           std::string_view(door.Variable).substr(VariableRule::DoorPrefix.size()))
                           .value_or(0);
    // A negative index reads no door; it cannot lower the count below the minimum.
    if (index >= 0 && index < std::numeric_limits<int>::max()) count = std::max(count, index + 1);
  }
  return count;
}

const std::vector<VariableRule>& AircraftProfiles::DefaultDoors() {
  static const std::vector<VariableRule> doors{
      VariableRule{"standard", std::string(VariableRule::DoorPrefix) + "0", 0.5, std::nullopt}};
  return doors;
}

CabinState AircraftProfiles::ReadCabin(const AircraftProfile* profile,
                                       const sim::SimTelemetry& sample, const ProfileUse& use) {
  CabinState cabin;
  const auto& doors = profile != nullptr && profile->Confirmed() && !profile->MainDoors.empty()
                          ? profile->MainDoors
                          : DefaultDoors();
  for (const auto& door : doors) {
    const auto open = door.IsOn(sample);
    if (!open) continue;
    // One open door is enough, and unreadable doors are skipped: unknown plus closed gives false,
    // and with no readable door the field is not touched.
    cabin.MainDoorsOpen = cabin.MainDoorsOpen.value_or(false) || *open;
  }
  if (profile != nullptr && !use.IgnorePower) {
    cabin.Powered = AllOn({&profile->Power, &profile->IfeSwitch}, sample);
  }
  // Needs the power step above to have run. Only a definite off hides the signs; unknown or
  // ignored power still lets them be read.
  if (profile != nullptr && !use.IgnoreSigns && cabin.Powered != false) {
    cabin.Seatbelt = IsOn(profile->Seatbelt, sample);
    cabin.NoSmoking = IsOn(profile->NoSmoking, sample);
  }
  if (profile != nullptr) cabin.ProfileId = profile->Id;
  return cabin;
}

std::optional<std::string> AircraftProfiles::AtcModelType(std::string_view atcModel) {
  constexpr std::string_view key = "AC_MODEL";
  const auto isTypeChar = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (auto at = atcModel.find(key); at != std::string_view::npos;
       at = atcModel.find(key, at + 1)) {
    auto pos = at + key.size();
    if (pos >= atcModel.size() || (atcModel[pos] != ' ' && atcModel[pos] != '_')) continue;
    const auto start = ++pos;
    while (pos < atcModel.size() && isTypeChar(atcModel[pos])) ++pos;
    // A key without a type after it does not end the search: in "AC_MODEL_ AC_MODEL B738" the
    // first key yields nothing and the second gives "B738".
    if (pos > start) return std::string(atcModel.substr(start, pos - start));
  }
  return std::nullopt;
}

}  // namespace aislewing::flight
