/*
 * Answers lookups over the merged registry maps and changes none of them. Lookups for one item
 * return copies, while the list methods return pointers into the maps, which hold only as long as
 * the maps stay unchanged. FindAirline tries the regular airlines and the IATA aliases itself and
 * falls back to AirlineCandidates for alternates. RealAirlines filters and sorts what AllAirlines
 * gathers, and AirlineGuiFor picks from the sorted list of GuisFor, so that order also settles its
 * ties.
 */
#include "registry/Registries.hpp"

#include <algorithm>

namespace aislewing::registry {

namespace {

// Callers dereference the optional only after this has returned false.
bool IsBlank(std::optional<std::string_view> text) {
  return !text || Text::IsNullOrWhiteSpace(*text);
}

}  // namespace

std::optional<Sourced<AirlineEntry>> Registries::FindAirline(
    std::optional<std::string_view> code) const {
  if (IsBlank(code) || *code == "*") return std::nullopt;
  const std::string trimmed(Text::Trim(*code));
  // "ABC/pkg" splits into "ABC" and "pkg" and ends here: an unknown package gives none, not the
  // regular "ABC". With the slash in front, the text is looked up whole.
  if (const auto slash = trimmed.find('/'); slash != std::string::npos && slash > 0) {
    return FindAlternate(std::string_view(trimmed).substr(0, slash),
                         std::string_view(trimmed).substr(slash + 1));
  }
  if (const auto* airline = Airlines.Find(trimmed)) return *airline;
  if (const auto* icao = IataAliases.Find(trimmed)) {
    if (const auto* airline = Airlines.Find(*icao)) return *airline;
  }
  // No regular airline matched directly or by alias, so the front is the first alternate stored
  // under the code itself, or else the first one that carries it as its IATA code.
  auto candidates = AirlineCandidates(trimmed);
  if (candidates.empty()) return std::nullopt;
  return std::move(candidates.front());
}

std::vector<Sourced<AirlineEntry>> Registries::AirlineCandidates(
    std::optional<std::string_view> code) const {
  std::vector<Sourced<AirlineEntry>> result;
  if (IsBlank(code) || *code == "*") return result;
  std::string key(Text::Trim(*code));
  // The package part is dropped here, so "ABC/pkg" yields every candidate of "ABC".
  if (const auto slash = key.find('/'); slash != std::string::npos && slash > 0) key.resize(slash);
  if (const auto* airline = Airlines.Find(key)) result.push_back(*airline);
  if (const auto* alternates = Alternates.Find(key)) {
    result.insert(result.end(), alternates->begin(), alternates->end());
  }
  // A direct hit ends the search, so a text that is both an ICAO and an IATA code never mixes the
  // two meanings.
  if (!result.empty()) return result;
  if (const auto* icao = IataAliases.Find(key)) {
    if (const auto* airline = Airlines.Find(*icao)) result.push_back(*airline);
  }
  // The map leads only to ICAO codes, and alternates under one code may differ in IATA code. If
  // "XY" leads to "ABC" with two alternates and only one has "XY", just that one is added.
  if (const auto* icaos = IataCodes.Find(key)) {
    for (const auto& icao : *icaos) {
      const auto* alternates = Alternates.Find(icao);
      if (alternates == nullptr) continue;
      for (const auto& alternate : *alternates) {
        if (alternate.Entry.Iata && Text::EqualsOrdinalIgnoreCase(*alternate.Entry.Iata, key)) {
          result.push_back(alternate);
        }
      }
    }
  }
  return result;
}

// FindAirline accepts the result as a code and splits it again at the slash.
std::string Registries::AirlineKey(const Sourced<AirlineEntry>& airline) {
  if (!airline.Entry.IsAlternate()) return airline.Entry.Icao;
  return airline.Entry.Icao + "/" + airline.Package;
}

std::optional<Sourced<AirlineEntry>> Registries::FindAlternate(std::string_view icao,
                                                               std::string_view package) const {
  const auto* alternates = Alternates.Find(std::string(icao));
  if (alternates == nullptr) return std::nullopt;
  for (const auto& alternate : *alternates) {
    if (Text::EqualsOrdinalIgnoreCase(alternate.Package, package)) return alternate;
  }
  return std::nullopt;
}

std::vector<const Sourced<AirlineEntry>*> Registries::AllAirlines() const {
  std::vector<const Sourced<AirlineEntry>*> all;
  // Only a first estimate: Alternates.size() counts codes, and one code may hold several
  // alternates.
  all.reserve(Airlines.size() + Alternates.size());
  for (const auto& [code, airline] : Airlines) all.push_back(&airline);
  for (const auto& [code, list] : Alternates) {
    for (const auto& alternate : list) all.push_back(&alternate);
  }
  return all;
}

std::vector<const Sourced<AirlineEntry>*> Registries::RealAirlines() const {
  auto all = AllAirlines();
  std::erase_if(all, [](const auto* airline) { return airline->Entry.Icao == "*"; });
  // Each display name is built once here instead of in every comparison of the sort.
  std::vector<std::pair<std::string, const Sourced<AirlineEntry>*>> keyed;
  keyed.reserve(all.size());
  for (const auto* airline : all) keyed.emplace_back(airline->Entry.DisplayName(), airline);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (const int byName = Text::CompareOrdinalIgnoreCase(a.first, b.first); byName != 0) {
      return byName < 0;
    }
    const bool aAlternate = a.second->Entry.IsAlternate();
    const bool bAlternate = b.second->Entry.IsAlternate();
    if (aAlternate != bAlternate) return !aAlternate;
    return Text::CompareOrdinal(a.second->Package, b.second->Package) < 0;
  });
  std::vector<const Sourced<AirlineEntry>*> result;
  result.reserve(keyed.size());
  for (const auto& [name, airline] : keyed) result.push_back(airline);
  return result;
}

// Alternates count singly but Branding by id, not by layer. Modules, replaced entries, reference
// data and the IATA maps are left out.
std::int32_t Registries::EntryCount() const {
  std::size_t count = Airlines.size();
  for (const auto& [code, list] : Alternates) count += list.size();
  count += Systems.size() + Guis.size() + Maps.size() + SafetyVideos.size() + Portals.size() +
           AircraftProfiles.size() + AircraftTypes.size() + SeatMaps.size() + Branding.size();
  return static_cast<std::int32_t>(count);
}

std::optional<Sourced<SeatMapEntry>> Registries::SeatMapFor(
    std::optional<std::string_view> type) const {
  if (IsBlank(type)) return std::nullopt;
  const auto trimmed = Text::Trim(*type);
  const Sourced<SeatMapEntry>* best = nullptr;
  for (const auto& [key, seatMap] : SeatMaps) {
    if (!seatMap.Entry.AircraftTypes) continue;
    const auto& types = *seatMap.Entry.AircraftTypes;
    const bool lists = std::any_of(types.begin(), types.end(), [&](const std::string& listed) {
      return Text::EqualsOrdinalIgnoreCase(listed, trimmed);
    });
    // The strict comparison lets the first stored win a tie: of priorities 5, 9 and 9, the second
    // is taken.
    if (lists && (best == nullptr || seatMap.Priority > best->Priority)) best = &seatMap;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<const Sourced<GuiEntry>*> Registries::GuisFor(std::string_view system) const {
  std::vector<const Sourced<GuiEntry>*> result;
  for (const auto& [key, gui] : Guis) {
    if (Text::EqualsOrdinalIgnoreCase(gui.Entry.System, system)) result.push_back(&gui);
  }
  std::stable_sort(result.begin(), result.end(), [](const auto* a, const auto* b) {
    return Text::CompareOrdinal(a->Entry.Id, b->Entry.Id) < 0;
  });
  return result;
}

std::optional<Sourced<GuiEntry>> Registries::AirlineGuiFor(std::string_view airline,
                                                           std::string_view system) const {
  const Sourced<GuiEntry>* best = nullptr;
  for (const auto* gui : GuisFor(system)) {
    if (!gui->Entry.Default || !gui->Entry.Airline) continue;
    if (!Text::EqualsOrdinalIgnoreCase(*gui->Entry.Airline, airline)) continue;
    // On equal priority the GUI with the lowest id stays, since the list comes sorted by id.
    if (best == nullptr || gui->Priority > best->Priority) best = gui;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace aislewing::registry
