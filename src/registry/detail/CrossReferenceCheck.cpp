/*
 * Checks the entries of a registry against each other and lists ids that name nothing, rules that
 * clash and settings that will be ignored. Run calls the passes one after another; they read the
 * registry r_ and append to the shared issues_ list, so the list comes out in pass order. A
 * problem never stops a pass, and one entry can give several issues. Larger passes split into a
 * method per entry, which builds an origin and a label once and hands them to the shared checks
 * for GUIs, map products and fits. Run then moves the list out to its caller.
 */
#include "registry/detail/CrossReferenceCheck.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "common/OrderedMap.hpp"
#include "common/Text.hpp"
#include "registry/MapEntry.hpp"
#include "registry/Resolver.hpp"
#include "registry/SeatMapEntry.hpp"
#include "registry/SignLabels.hpp"
#include "registry/detail/JsonMembers.hpp"

namespace aislewing::registry::detail {

namespace {

// These lists are matched exactly, so "Widebody" is not a size. The messages also join the list of
// sizes, so a value added here shows up there too.
constexpr std::array<std::string_view, 3> AircraftSizes{"regional", "narrowbody", "widebody"};
constexpr std::array<std::string_view, 3> VariableSources{"standard", "lvar", "unsupported"};
constexpr std::array<std::string_view, 3> ValueMapValues{"on", "off", "unknown"};
// The parts that must have a style. parts.instruments is left out because its members are view
// names, and CheckMapParts handles it separately.
constexpr std::array<std::string_view, 3> StyledParts{"progress", "details", "selector"};
/// A wording keyed by more names than this is listed as the first ones and a count.
constexpr std::size_t WordingKeysShown = 8;

using NameSet = std::unordered_set<std::string, Text::IgnoreCaseHash, Text::IgnoreCaseEqual>;

// An absent text and one of nothing but white space count the same, so an entry can't satisfy a
// required field with spaces.
bool IsBlank(const std::optional<std::string>& text) {
  return !text || Text::IsNullOrWhiteSpace(*text);
}

// The separator goes in only once the text has something in it, so an empty first item leaves no
// leading comma.
template <typename Items>
std::string Join(const Items& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

// Compares with plain equality, so case matters here, unlike in HasView.
template <typename Items>
bool IsOneOf(const Items& items, std::string_view text) {
  return std::find(items.begin(), items.end(), text) != items.end();
}

// Builds a std::string for the lookup, so callers can pass literals and views; how keys compare is
// up to the map.
template <typename T>
bool IsKey(const KeyedMap<T>& map, std::string_view key) {
  return map.contains(std::string(key));
}

/// The items of an optional list (std::optional or Boxed); none when it is absent.
template <typename OptionalList>
std::size_t CountOf(const OptionalList& list) {
  return list ? list->size() : 0;
}

// The result is a reference, either into the caller's list or to one static empty list shared by
// all calls for that type. The caller's list must therefore outlive the result, so don't pass a
// temporary.
template <typename OptionalList>
const typename OptionalList::value_type& ItemsOf(const OptionalList& list) {
  static const typename OptionalList::value_type none;
  return list ? *list : none;
}

/// Whether a map product's views include `view`, ignoring case.
bool HasView(const MapEntry& map, std::string_view view) {
  const auto& views = ItemsOf(map.Views);
  return std::any_of(views.begin(), views.end(), [&](const std::string& known) {
    return Text::EqualsOrdinalIgnoreCase(known, view);
  });
}

// Only an alternate entry carries its package in the label, as in "airline XYZ (some-package)",
// because its code alone need not tell it from another entry. The '*' test comes first, so the
// generic entry gets its own wording whatever its other fields say.
std::string AirlineLabel(const Sourced<AirlineEntry>& airline) {
  const auto& entry = airline.Entry;
  if (entry.Icao == "*") return "generic airline";
  if (entry.IsAlternate()) return "airline " + entry.Icao + " (" + airline.Package + ")";
  return "airline " + entry.Icao;
}

/// The member of a raw object, treating JSON null as absent.
const JsonValue* Present(const JsonObject& object, std::string_view name) {
  const JsonValue* value = FindIgnoreCase(object, name);
  return value == nullptr || value->IsNull() ? nullptr : value;
}

// A member of the wrong type reads as absent, so callers skip it without an issue. The pointer
// refers into the given object and lasts no longer than that does.
const JsonObject* ObjectMember(const JsonObject& object, std::string_view name) {
  const JsonValue* value = FindIgnoreCase(object, name);
  return value != nullptr && value->IsObject() ? &value->AsObject() : nullptr;
}

/// Branding contributions keep the registry file's own tree and are read by exact names.
const JsonObject* ExactObjectMember(const JsonObject& object, std::string_view name) {
  const JsonValue* value = object.Find(name);
  return value != nullptr && value->IsObject() ? &value->AsObject() : nullptr;
}

/// Entries kept by a "one per layer" rule: those of the highest priority in their group, in group
/// order.
template <typename T>
std::vector<const T*> HighestPriority(const std::vector<const T*>& group, auto priorityOf) {
  // The group must not be empty, or front() is undefined. Both callers build their groups by
  // pushing into them, so each group has at least one item.
  std::int32_t highest = priorityOf(*group.front());
  for (const T* item : group) highest = std::max(highest, priorityOf(*item));
  std::vector<const T*> kept;
  for (const T* item : group) {
    if (priorityOf(*item) == highest) kept.push_back(item);
  }
  return kept;
}

}  // namespace

// No pass reads what another one reported, so their order decides only the order of the issues. A
// new pass has to be called here to take effect.
std::vector<CatalogIssue> CrossReferenceCheck::Run() {
  CheckGenericEntries();
  CheckAirlines();
  CheckAircraftTypes();
  CheckSeatMaps();
  CheckSharedSeatMapTypes();
  CheckSystems();
  CheckGuis();
  CheckDefaultGuis();
  CheckSafetyVideos();
  CheckMaps();
  CheckPortals();
  CheckAircraftProfiles();
  CheckBranding();
  // This empties the member into the result, so a checker is meant for a single Run; a second call
  // would start from a moved-from list.
  return std::move(issues_);
}

// Files the issue under the package and file of the entry being checked. Problems with no entry
// behind them can't use this, which is why CheckGenericEntries fills issues_ directly.
void CrossReferenceCheck::Error(Origin origin, std::string message) {
  issues_.push_back({"error", origin.Package, origin.File, std::move(message)});
}

void CrossReferenceCheck::Warning(Origin origin, std::string message) {
  issues_.push_back({"warning", origin.Package, origin.File, std::move(message)});
}

// An absent id passes, and so do the exact words "none" and "unknown", which are not entries in
// the systems table. Because absent passes, callers may dereference the id whenever this returns
// false.
bool CrossReferenceCheck::IsAcceptableSystem(const std::optional<std::string>& systemId) const {
  return !systemId || *systemId == "none" || *systemId == "unknown" || IsKey(r_.Systems, *systemId);
}

// Works from the cheapest answer down: no GUI named, the system's own default layout, a GUI that
// isn't installed, then a GUI of another system. With systemId absent, only the GUI's existence is
// checked. For example, a GUI whose system is "alpha" named by a fit on "beta" gives a warning.
// These are warnings, not errors, because a fallback layout is still shown.
void CrossReferenceCheck::CheckGuiReference(Origin origin, const std::string& label,
                                            const std::optional<std::string>& guiId,
                                            const std::optional<std::string>& systemId) {
  if (!guiId) return;
  // A GUI id equal to the system id names that system's default layout.
  if (systemId && Text::EqualsOrdinalIgnoreCase(*guiId, *systemId)) return;
  const auto* gui = r_.Guis.Find(*guiId);
  if (gui == nullptr) {
    Warning(origin, label + ": guiId '" + *guiId +
                        "' isn't installed; the airline's default layout for the system will be "
                        "used.");
    return;
  }
  if (!systemId) return;
  // A GUI without a system has nothing to compare; the GUI pass reports its system already.
  if (Text::IsNullOrWhiteSpace(gui->Entry.System)) return;
  if (Text::EqualsOrdinalIgnoreCase(gui->Entry.System, *systemId)) return;
  Warning(origin, label + ": guiId '" + *guiId + "' belongs to the " + gui->Entry.System +
                      " system, not " + *systemId + "; it will be ignored (ADR-014 §2.2).");
}

void CrossReferenceCheck::CheckPresentationMapProduct(Origin origin, const std::string& label,
                                                      const Boxed<JsonObject>& presentation) {
  if (!presentation) return;
  // The product id is taken through Resolver's own function, so the check and the resolver agree
  // on where a presentation names its map.
  const auto product = Resolver::PresentationMapProduct(&*presentation);
  if (product && !IsKey(r_.Maps, *product)) {
    Error(origin, label + ": its presentation names the map product '" + *product +
                      "', which doesn't exist.");
  }
}

// Pass 1: the entries everything else falls back to.
void CrossReferenceCheck::CheckGenericEntries() {
  // A missing entry has no file to blame, so package and file stay empty.
  const auto missing = [this](std::string message) {
    issues_.push_back({"error", std::nullopt, std::nullopt, std::move(message)});
  };
  const auto missingEntry = [&](std::string_view id) {
    missing("The generic entry '" + std::string(id) + "' is missing (SYS-02, REG-07).");
  };
  if (!IsKey(r_.Systems, "generic")) missingEntry("generic");
  if (!IsKey(r_.Maps, "generic-map")) missingEntry("generic-map");
  if (!IsKey(r_.Portals, "generic-portal")) missingEntry("generic-portal");
  if (!IsKey(r_.Branding, "generic")) missing("The generic theme 'generic' is missing (BRD-01).");
  if (!IsKey(r_.Airlines, "*")) {
    missing("The generic airline entry '*' with the global generic fit is missing (01 §2).");
  }
}

// Pass 2: every airline, regular and alternate, each under its own label and package.
void CrossReferenceCheck::CheckAirlines() {
  for (const auto* airline : r_.AllAirlines()) CheckAirline(*airline);
}

// Checks the airline's own references first, then each fleet rule and the default fit through
// CheckFit, and last the rules against one another in CheckFleetTypes. Optional ids are tested for
// presence before they are looked up, so leaving one out is never an error here.
void CrossReferenceCheck::CheckAirline(const Sourced<AirlineEntry>& airline) {
  const auto& entry = airline.Entry;
  const Origin origin = OriginOf(airline);
  const std::string label = AirlineLabel(airline);

  if (entry.IsAlternate() && IsBlank(entry.Name)) {
    Error(origin, label + ": a defunct or custom airline needs a name (BR-40, AIR-08).");
  }
  if (entry.BrandingId && !IsKey(r_.Branding, *entry.BrandingId)) {
    Error(origin, label + ": brandingId '" + *entry.BrandingId + "' doesn't exist.");
  }
  if (entry.PedPortalId && !IsKey(r_.Portals, *entry.PedPortalId)) {
    Error(origin, label + ": pedPortalId '" + *entry.PedPortalId + "' doesn't exist.");
  }
  if (entry.PortalMapId && !IsKey(r_.Maps, *entry.PortalMapId)) {
    Error(origin, label + ": portalMapId '" + *entry.PortalMapId + "' doesn't exist.");
  }
  if (entry.TemplateAirline && !r_.FindAirline(*entry.TemplateAirline)) {
    Error(origin, label + ": templateAirline '" + *entry.TemplateAirline + "' doesn't exist.");
  }
  // Independent of the check above: a regular airline naming an unknown template gets both the
  // error and this warning.
  if (entry.TemplateAirline && !entry.Custom) {
    Warning(origin, label + ": templateAirline is only used by custom airlines (BR-41).");
  }
  // An empty list counts as no languages, just like an absent one. The generic entry '*' is
  // exempt.
  if (entry.Icao != "*" && CountOf(entry.Languages) == 0) {
    Warning(origin, label + ": no languages; English is assumed.");
  }

  const auto& fleet = ItemsOf(entry.Fleet);
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    // The index is the rule's position in the file's list, counted from 0, so the second rule is
    // "fleet[1]".
    CheckFit(origin, label + " fleet[" + std::to_string(i) + "]", fleet[i], false);
  }
  if (entry.DefaultFit) CheckFit(origin, label + " defaultFit", *entry.DefaultFit, true);
  CheckFleetTypes(origin, label, entry);
}

// Serves both fleet rules and defaultFit; isDefaultFit only changes what is expected of
// aircraftTypes, which a fleet rule must have and a default fit must not.
void CrossReferenceCheck::CheckFit(Origin origin, const std::string& label, const Fit& fit,
                                   bool isDefaultFit) {
  const auto& system = fit.IfeSystemId;
  if (!IsAcceptableSystem(system)) {
    Error(origin, label + ": ifeSystemId '" + *system + "' doesn't exist.");
  }
  CheckGuiReference(origin, label, fit.GuiId, system);
  // An absent system compares unequal to any text, so a fit without ifeSystemId skips this warning
  // and the map product one below.
  if (system == "none" && fit.GuiId) {
    Warning(origin, label + ": a no-seatback fit names a GUI, which is never shown.");
  }
  if (fit.MapProductId && !IsKey(r_.Maps, *fit.MapProductId)) {
    Error(origin, label + ": mapProductId '" + *fit.MapProductId + "' doesn't exist.");
  }
  if (fit.MapProductId && (system == "none" || system == "unknown")) {
    Warning(origin, label +
                        ": mapProductId is only shown on a seatback system; a no-seatback fit "
                        "shows its portal's map (portalMapId).");
  }
  // Tests presence, not length, so even an empty list in defaultFit is reported, while a fleet
  // rule needs at least one type.
  if (isDefaultFit && fit.AircraftTypes) {
    Warning(origin, label + ": aircraftTypes is ignored in defaultFit.");
  }
  if (!isDefaultFit && CountOf(fit.AircraftTypes) == 0) {
    Error(origin, label + ": a fleet rule needs aircraftTypes.");
  }

  for (const auto& cabinClass : ItemsOf(fit.Classes)) {
    const std::string classLabel = label + " class " + cabinClass.Id;
    if (!IsAcceptableSystem(cabinClass.IfeSystemId)) {
      Error(origin, classLabel + ": ifeSystemId '" + *cabinClass.IfeSystemId + "' doesn't exist.");
    }
    // A class without a system of its own is compared against the fit's system. With the fit on
    // "alpha" and a class giving only a guiId, that GUI has to belong to "alpha".
    CheckGuiReference(origin, classLabel, cabinClass.GuiId,
                      cabinClass.IfeSystemId ? cabinClass.IfeSystemId : system);
  }
}

// Counts how often the fleet rules name each type and, in the same walk, gathers the types that
// the aircraft-type table lacks. Clashes give one error per type, while unknown types share a
// single warning for the airline.
void CrossReferenceCheck::CheckFleetTypes(Origin origin, const std::string& airlineLabel,
                                          const AirlineEntry& airline) {
  // Every type of every fleet rule; a type named twice by one rule counts twice.
  KeyedMap<std::int32_t> groups;
  // Used as a set: a type that several rules name is still listed once in the warning, and the
  // flag's value is never read.
  KeyedMap<bool> unknown;
  for (const auto& fit : ItemsOf(airline.Fleet)) {
    for (const auto& type : ItemsOf(fit.AircraftTypes)) {
      ++groups[type];
      if (!IsKey(r_.AircraftTypes, type)) unknown[type] = true;
    }
  }
  for (const auto& [type, count] : groups) {
    if (count > 1) {
      Error(origin, airlineLabel + " " + type + ": " + std::to_string(count) +
                        " fleet rules name this type; an airline has one rule per aircraft type "
                        "(ADR-014 §2.2).");
    }
  }
  if (unknown.empty()) return;
  std::vector<std::string> types;
  for (const auto& [type, flag] : unknown) types.push_back(type);
  // Sorting makes the message the same whatever order the map yields its keys in.
  std::sort(types.begin(), types.end(), Text::OrdinalLess{});
  Warning(origin, airlineLabel + ": " + Join(types) +
                      " isn't in the aircraft-type table, so no fit is borrowed for or from it by "
                      "family or size (01 §2a).");
}

// Pass 3.
void CrossReferenceCheck::CheckAircraftTypes() {
  for (const auto& [key, type] : r_.AircraftTypes) {
    const auto& size = type.Entry.Size;
    // A type without a size passes; only a size that is given has to be one of the known ones.
    if (size && !IsOneOf(AircraftSizes, *size)) {
      Error(OriginOf(type), "aircraft type " + type.Entry.Id + ": size '" + *size +
                                "' isn't one of " + Join(AircraftSizes) + ".");
    }
  }
}

// Pass 4.
void CrossReferenceCheck::CheckSeatMaps() {
  for (const auto& [key, seatMap] : r_.SeatMaps) CheckSeatMap(seatMap);
}

// Compares the declared classes with the cabins in both directions, then each deck's exits with
// that deck's own rows. The class and type checks run even when the map has no decks.
void CrossReferenceCheck::CheckSeatMap(const Sourced<SeatMapEntry>& seatMap) {
  const auto& entry = seatMap.Entry;
  const Origin origin = OriginOf(seatMap);
  const std::string label = "seat map " + entry.Id;
  const auto& classes = ItemsOf(entry.Classes);

  if (CountOf(entry.AircraftTypes) == 0) Error(origin, label + ": no aircraftTypes.");
  if (classes.empty()) Error(origin, label + ": no classes.");
  for (const auto& cabinClass : classes) {
    if (!IsOneOf(SeatMapEntry::CabinClasses, cabinClass)) {
      Error(origin, label + ": class '" + cabinClass + "' isn't one of " +
                        Join(SeatMapEntry::CabinClasses) + ".");
    }
  }
  for (const auto& type : ItemsOf(entry.AircraftTypes)) {
    if (!IsKey(r_.AircraftTypes, type)) {
      Warning(origin, label + ": " + type + " isn't in the aircraft-type table (01 §2a).");
    }
  }
  // Only an absent list stops here. A deck list that is present but empty goes on, and then every
  // declared class is reported as having no cabin.
  if (!entry.Decks) return;

  std::vector<std::string> cabinClasses;
  for (const auto& deck : *entry.Decks) {
    // A cabin without a class is kept as an empty name instead of being dropped, so the check
    // below reports it unless the classes list holds an empty name too.
    for (const auto& cabin : ItemsOf(deck.Cabins)) cabinClasses.push_back(cabin.Class.value_or(""));
  }
  std::vector<std::string> reported;
  for (const auto& cabinClass : cabinClasses) {
    // The reported list limits this to one error per class: three cabins of the same undeclared
    // class give a single issue.
    if (IsOneOf(classes, cabinClass) || IsOneOf(reported, cabinClass)) continue;
    reported.push_back(cabinClass);
    Error(origin, label + ": a cabin of class '" + cabinClass + "', which isn't in its classes.");
  }
  for (const auto& cabinClass : classes) {
    if (!IsOneOf(cabinClasses, cabinClass)) {
      Error(origin, label + ": class '" + cabinClass + "' has no cabin.");
    }
  }
  for (const auto& deck : *entry.Decks) {
    // 64-bit: a hostile file's row counts must not overflow into accepting the wrong exits.
    std::int64_t rows = 0;
    for (const auto& cabin : ItemsOf(deck.Cabins)) rows += cabin.Rows;
    // An absent list becomes an empty one. value_or returns a temporary vector, which the
    // range-based for keeps alive until the loop ends.
    for (const std::int32_t exit : deck.Exits.value_or(std::vector<std::int32_t>{})) {
      // Both ends are allowed. With cabins of 4 and 26 rows, exits 0 and 30 pass, while -1 and 31
      // are reported.
      if (exit < 0 || exit > rows) {
        Error(origin, label + ", deck " + deck.Id.value_or("") + ": exit " + std::to_string(exit) +
                          " is outside its " + std::to_string(rows) + " rows.");
      }
    }
  }
}

// Pass 5: within one layer, an aircraft type has one seat map.
void CrossReferenceCheck::CheckSharedSeatMapTypes() {
  using SeatMap = Sourced<SeatMapEntry>;
  // The groups hold pointers into r_.SeatMaps, so nothing may change that map while this pass
  // runs.
  KeyedMap<std::vector<const SeatMap*>> groups;
  for (const auto& [key, seatMap] : r_.SeatMaps) {
    for (const auto& type : ItemsOf(seatMap.Entry.AircraftTypes)) groups[type].push_back(&seatMap);
  }
  for (const auto& [type, group] : groups) {
    // Only the top layer of each type is compared. Priorities 10, 10 and 0 report the first two;
    // 10 and 0 report nothing, and neither do 10, 0 and 0, as the clash lies below the layer that
    // wins.
    const auto kept = HighestPriority(group, [](const SeatMap& s) { return s.Priority; });
    if (kept.size() < 2) continue;
    std::vector<std::string> ids;
    for (const auto* seatMap : kept) ids.push_back(seatMap->Entry.Id);
    // The issue is filed under the first seat map kept, and the message names all of them.
    Error(OriginOf(*kept.front()), std::to_string(kept.size()) + " seat maps list " + type + " (" +
                                       Join(ids) + "); one per type per layer.");
  }
}

// Pass 6.
void CrossReferenceCheck::CheckSystems() {
  for (const auto& [key, system] : r_.Systems) {
    const Origin origin = OriginOf(system);
    const std::string label = "system " + system.Entry.Id;
    if (!system.Entry.Profile) {
      Warning(origin,
              label + ": no profile, so it will feel like the generic system (ADR-014 §2.1).");
    }
    if (!system.Entry.Presentation) {
      Warning(origin, label + ": no presentation, so it shows the generic layout (ADR-014 §2.3).");
    }
    // Returns quietly when there is no presentation, so the warning above isn't followed by a
    // second issue.
    CheckPresentationMapProduct(origin, label, system.Entry.Presentation);
  }
}

// Pass 7.
void CrossReferenceCheck::CheckGuis() {
  for (const auto& [key, gui] : r_.Guis) {
    const auto& entry = gui.Entry;
    const Origin origin = OriginOf(gui);
    const std::string label = "gui " + entry.Id;
    // CheckGuiReference passes over a GUI with a blank system because this error already covers
    // it.
    if (Text::IsNullOrWhiteSpace(entry.System) || !IsKey(r_.Systems, entry.System)) {
      Error(origin, label + ": its system '" + entry.System + "' doesn't exist.");
    }
    // CheckGuiReference takes a guiId equal to the fit's system as that system's default layout
    // before it looks for a GUI, so a GUI sharing the id would be passed over there.
    if (IsKey(r_.Systems, entry.Id)) {
      Error(origin,
            label + ": a GUI can't have a system's ID, which names that system's default layout.");
    }
    if (entry.Default && !entry.Airline) {
      Error(origin, label + ": only an airline's GUI can be marked as its default.");
    }
    if (entry.Airline && !r_.FindAirline(*entry.Airline)) {
      Warning(origin, label + ": airline '" + *entry.Airline + "' isn't installed.");
    }
    CheckPresentationMapProduct(origin, label, entry.Presentation);
  }
}

// Pass 8: within one layer, an airline has one default GUI per system.
void CrossReferenceCheck::CheckDefaultGuis() {
  using Gui = Sourced<GuiEntry>;
  KeyedMap<std::vector<const Gui*>> groups;
  for (const auto& [key, gui] : r_.Guis) {
    // A default without an airline is already an error in CheckGuis, so it is left out here and
    // not counted against others.
    if (!gui.Entry.Default || !gui.Entry.Airline) continue;
    // The key doubles as message text: a default GUI of XYZ for the system "alpha" falls in the
    // group "XYZ on alpha".
    groups[*gui.Entry.Airline + " on " + gui.Entry.System].push_back(&gui);
  }
  for (const auto& [group, guis] : groups) {
    // As with seat maps, a default in a higher layer wins over lower ones without an issue; only a
    // tie at the top is reported.
    const auto kept = HighestPriority(guis, [](const Gui& g) { return g.Priority; });
    if (kept.size() < 2) continue;
    std::vector<std::string> ids;
    for (const auto* gui : kept) ids.push_back(gui->Entry.Id);
    Error(OriginOf(*kept.front()), std::to_string(kept.size()) +
                                       " GUIs are marked as the default for " + group + " (" +
                                       Join(ids) + "); only one may be.");
  }
}

// Pass 9.
void CrossReferenceCheck::CheckSafetyVideos() {
  for (const auto& [key, video] : r_.SafetyVideos) {
    const auto& entry = video.Entry;
    const Origin origin = OriginOf(video);
    const std::string label = "safety video " + entry.Id;
    if (!r_.FindAirline(entry.Airline)) {
      Warning(origin, label + ": airline '" + entry.Airline + "' isn't installed.");
    }
    // The comparison is exact, so "YouTube" is reported as well.
    if (entry.Provider != "youtube") {
      Error(origin, label + ": provider '" + entry.Provider + "' isn't supported (VID-02).");
    }
    // Compared only when both are given. Equal times fail too: a start and an end of 10 leave
    // nothing to play.
    if (entry.StartSeconds && entry.EndSeconds && !(*entry.StartSeconds < *entry.EndSeconds)) {
      Error(origin, label + ": endSeconds must be after startSeconds.");
    }
  }
}

// Pass 10.
void CrossReferenceCheck::CheckMaps() {
  for (const auto& [key, map] : r_.Maps) CheckMap(map);
}

// Holds every place that names a view against the map's own views list: airlineViews, the
// autoCycle steps, viewNames and, through CheckMapParts, the parts. A map without views therefore
// gets an issue for each view it names in those places.
void CrossReferenceCheck::CheckMap(const Sourced<MapEntry>& map) {
  const auto& entry = map.Entry;
  const Origin origin = OriginOf(map);
  const std::string label = "map " + entry.Id;
  const auto inViews = [&](std::string_view view) { return HasView(entry, view); };

  for (const auto& view : ItemsOf(entry.AirlineViews)) {
    if (!inViews(view)) {
      Error(origin, label + ": airlineViews names '" + view + "', which isn't in its views.");
    }
  }

  if (entry.AutoCycle && entry.AutoCycle->IsObject()) {
    const auto& autoCycle = entry.AutoCycle->AsObject();
    // Steps from the default list and from every phase are gathered with the name of their place,
    // so one loop checks them all and the message can say where the view was named. The pointers
    // refer into the entry's autoCycle tree.
    std::vector<std::pair<std::string, const JsonValue*>> steps;
    if (const JsonValue* list = FindIgnoreCase(autoCycle, "default"); list && list->IsArray()) {
      for (const auto& step : list->AsArray()) steps.emplace_back("default", &step);
    }
    if (const JsonObject* phases = ObjectMember(autoCycle, "phases")) {
      for (const auto& phase : *phases) {
        if (!phase.Value.IsArray()) continue;
        for (const auto& step : phase.Value.AsArray()) steps.emplace_back(phase.Name, &step);
      }
    }
    for (const auto& [place, step] : steps) {
      // Nulls and anything else that is not an object name no view.
      if (!step->IsObject()) continue;
      const JsonValue* view = FindIgnoreCase(step->AsObject(), "view");
      // A step with no view, or with a view that isn't a string, is passed over; only a name that
      // can be looked up is compared.
      if (view != nullptr && view->IsString() && !inViews(view->AsString())) {
        Error(origin, label + ": autoCycle " + place + " names view '" + view->AsString() +
                          "', which isn't in its views.");
      }
    }
  }

  if (entry.ViewNames) {
    for (const auto& member : *entry.ViewNames) {
      if (!inViews(member.Name)) {
        Warning(origin,
                label + ": viewNames names '" + member.Name + "', which isn't in its views.");
      }
    }
  }

  CheckMapParts(origin, label, entry);
}

// Runs one loop of common rules over the styled parts, then the rules particular to details,
// progress and instruments. A part that is absent or isn't an object is skipped.
void CrossReferenceCheck::CheckMapParts(Origin origin, const std::string& label,
                                        const MapEntry& map) {
  if (!map.Parts) return;
  const auto& parts = *map.Parts;
  const auto inViews = [&](std::string_view view) { return HasView(map, view); };
  // Holds the names of the field groups that parts may refer to, ignoring case. It stays empty
  // when flightDataFields is absent or no object, and then any group that a part names is
  // reported.
  NameSet fields;
  if (map.FlightDataFields && map.FlightDataFields->IsObject()) {
    for (const auto& member : map.FlightDataFields->AsObject()) fields.insert(member.Name);
  }

  for (const std::string_view name : StyledParts) {
    const JsonObject* part = ObjectMember(parts, name);
    if (part == nullptr) continue;
    const std::string partLabel = label + ": parts." + std::string(name);
    // Going through Present makes a style of null count as missing.
    if (Present(*part, "style") == nullptr) Error(origin, partLabel + " has no style.");
    if (const JsonValue* shown = FindIgnoreCase(*part, "fields");
        shown != nullptr && shown->IsString() && !fields.contains(shown->AsString())) {
      Error(origin, partLabel + " shows the '" + shown->AsString() +
                        "' fields, which its flightDataFields doesn't have.");
    }
    if (const JsonValue* partViews = FindIgnoreCase(*part, "views");
        partViews != nullptr && partViews->IsArray()) {
      for (const auto& view : partViews->AsArray()) {
        if (view.IsString() && !inViews(view.AsString())) {
          Error(origin,
                partLabel + " names view '" + view.AsString() + "', which isn't in its views.");
        }
      }
    }
  }

  // The loop above only checks a fields name that is there. Details must also have one, so an
  // absent or null value is reported here.
  if (const JsonObject* details = ObjectMember(parts, "details");
      details != nullptr && Present(*details, "fields") == nullptr) {
    Error(origin, label + ": parts.details doesn't say which fields it shows.");
  }
  if (const JsonObject* progress = ObjectMember(parts, "progress"); progress != nullptr) {
    const JsonValue* style = FindIgnoreCase(*progress, "style");
    // Only the ticker style makes fields compulsory for progress; the match on "ticker" is exact.
    // Other styles may leave fields out.
    if (style != nullptr && style->IsString() && style->AsString() == "ticker" &&
        Present(*progress, "fields") == nullptr) {
      Error(origin, label + ": parts.progress is a ticker without fields.");
    }
  }
  if (const JsonObject* instruments = ObjectMember(parts, "instruments")) {
    if (!fields.contains("instruments")) {
      Error(origin, label + ": parts.instruments needs flightDataFields.instruments.");
    }
    // Here the member names themselves are view names, so the keys are checked and the values are
    // not read.
    for (const auto& member : *instruments) {
      if (!inViews(member.Name)) {
        Error(origin, label + ": parts.instruments names view '" + member.Name +
                          "', which isn't in its views.");
      }
    }
  }
}

// Pass 11.
void CrossReferenceCheck::CheckPortals() {
  for (const auto& [key, portal] : r_.Portals) {
    const auto& mapId = portal.Entry.MapProductId;
    // A portal may leave its map out; only an id that is given must exist.
    if (mapId && !IsKey(r_.Maps, *mapId)) {
      Error(OriginOf(portal),
            "portal " + portal.Entry.Id + ": mapProductId '" + *mapId + "' doesn't exist.");
    }
  }
}

// Pass 12.
void CrossReferenceCheck::CheckAircraftProfiles() {
  for (const auto& [key, profile] : r_.AircraftProfiles) CheckAircraftProfile(profile);
}

// Checks how the profile is matched to an aircraft, then puts all its variables into one list so
// that the same rules apply to each, and finishes with the sign label and the watch entries.
void CrossReferenceCheck::CheckAircraftProfile(const Sourced<AircraftProfileEntry>& profile) {
  const auto& entry = profile.Entry;
  const Origin origin = OriginOf(profile);
  const std::string label = "aircraft profile " + entry.Id;
  // A profile without a match reads as a match with no lists.
  const ProfileMatch match = entry.Match.value_or(ProfileMatch{});
  // This refers into the local copy above, so match has to live as long as titles is used.
  const auto& titles = ItemsOf(match.TitleContains);

  if (titles.empty() && CountOf(match.PathContains) == 0) {
    Error(origin, label + ": match needs at least one titleContains or pathContains string.");
  }
  // Matching by title alone is too loose for a confirmed profile, unless every title is one of
  // the bridge's own aircraft or the user chose it in the local overrides.
  const bool ownTitlesOnly = std::all_of(titles.begin(), titles.end(), [](const std::string& t) {
    return t.starts_with("Aislewing");
  });
  // With no titles, all_of is true and the warning stays away; the error above has already
  // reported a match with neither list.
  if (entry.Confidence == "confirmed" && CountOf(match.PathContains) == 0 &&
      profile.PackageType != "local" && !ownTitlesOnly) {
    Warning(origin,
            label + ": confirmed but matched by title only; add match.pathContains (CS-42).");
  }

  // Pairs each variable with its path in the profile, such as "signs.seatbelt" or "doors.main[0]",
  // for use in messages. The pointers lead into the entry, so it must not change before the loop
  // below is done.
  std::vector<std::pair<std::string, const ProfileVariable*>> variables;
  // Leaves out variables the profile doesn't set, so an absent one is never an error. Doors and
  // overrides hold plain variables, not optional ones, and are added directly.
  const auto add = [&](std::string name, const auto& variable) {
    if (variable) variables.emplace_back(std::move(name), &*variable);
  };
  add("power", entry.Power);
  add("ifeSwitch", entry.IfeSwitch);
  if (entry.Signs) {
    add("signs.seatbelt", entry.Signs->Seatbelt);
    add("signs.noSmoking", entry.Signs->NoSmoking);
  }
  if (entry.Doors) {
    const auto& doors = ItemsOf(entry.Doors->Main);
    for (std::size_t i = 0; i < doors.size(); ++i) {
      variables.emplace_back("doors.main[" + std::to_string(i) + "]", &doors[i]);
    }
  }
  if (entry.Overrides) {
    for (const auto& [name, variable] : *entry.Overrides) {
      variables.emplace_back("overrides." + name, &variable);
    }
  }
  for (const auto& [name, variable] : variables) {
    const std::string variableLabel = label + " " + name;
    const auto& source = variable->Source;
    if (!source || !IsOneOf(VariableSources, *source)) {
      Error(origin, variableLabel + ": source must be standard, lvar or unsupported.");
    }
    // An absent source also differs from "unsupported", so a variable with neither source nor name
    // gets both errors. Only "unsupported" lifts the need for a name.
    if (source != "unsupported" && IsBlank(variable->Variable)) {
      Error(origin, variableLabel + ": needs a variable.");
    }
    if (variable->ValueMap) {
      for (const auto& [reading, value] : *variable->ValueMap) {
        // Reported per bad value, so two wrong values in one map give the same message twice.
        if (!IsOneOf(ValueMapValues, value)) {
          Error(origin, variableLabel + ": valueMap values must be on, off or unknown.");
        }
      }
    }
  }

  // A profile without signs hands Parse a default JsonValue, so the same call covers both cases.
  const auto signLabel = SignLabels::Parse(entry.Signs ? entry.Signs->NoSmokingLabel : JsonValue{});
  if (signLabel.Error) {
    Error(origin, label + " signs.noSmokingLabel: " + *signLabel.Error + "; labels are " +
                      Join(SignLabels::Labels) + ".");
  }
  for (const auto& watch : ItemsOf(entry.Watch)) {
    if (Text::IsNullOrWhiteSpace(watch.Variable)) {
      Error(origin, label + ": every watch entry needs a variable.");
    }
  }
}

// Pass 13.
void CrossReferenceCheck::CheckBranding() {
  for (const auto& [id, contributions] : r_.Branding) {
    // One branding id can have several contributions. Each is checked alone, so an issue points to
    // the file it came from.
    for (const auto& contribution : contributions) CheckBrandingContribution(id, contribution);
  }
}

// Checks the wording keys in the base theme and in each GUI override, then the override sections
// themselves. Members are looked up by exact name, so a section spelled in another case is not
// seen.
void CrossReferenceCheck::CheckBrandingContribution(const std::string& id,
                                                    const Sourced<JsonObject>& contribution) {
  const Origin origin = OriginOf(contribution);
  const std::string label = "branding " + id;
  const JsonObject& branding = contribution.Entry;
  const JsonObject* guiOverrides = ExactObjectMember(branding, "guiOverrides");

  // The contribution itself and every object under guiOverrides can hold a strings member of the
  // same shape, language then wording, so one loop reads them all.
  std::vector<const JsonObject*> layers{&branding};
  if (guiOverrides != nullptr) {
    for (const auto& member : *guiOverrides) {
      if (member.Value.IsObject()) layers.push_back(&member.Value.AsObject());
    }
  }
  std::vector<std::string> unknownKeys;
  for (const JsonObject* layer : layers) {
    const JsonObject* strings = ExactObjectMember(*layer, "strings");
    if (strings == nullptr) continue;
    for (const auto& language : *strings) {
      if (!language.Value.IsObject()) continue;
      for (const auto& wording : language.Value.AsObject()) {
        if (!MapEntry::IsKnownString(wording.Name)) unknownKeys.push_back(wording.Name);
      }
    }
  }
  std::sort(unknownKeys.begin(), unknownKeys.end(), Text::OrdinalLess{});
  // std::unique drops only neighbouring repeats, so the sort has to come first. A key used in two
  // languages is then listed once.
  unknownKeys.erase(std::unique(unknownKeys.begin(), unknownKeys.end()), unknownKeys.end());
  if (!unknownKeys.empty()) {
    // With 11 unknown keys the message lists eight and adds " and 3 more"; with exactly eight it
    // adds nothing.
    const std::size_t shown = std::min(unknownKeys.size(), WordingKeysShown);
    std::string names = Join(std::vector<std::string>(
        unknownKeys.begin(), unknownKeys.begin() + static_cast<std::ptrdiff_t>(shown)));
    if (unknownKeys.size() > shown) {
      names += " and " + std::to_string(unknownKeys.size() - shown) + " more";
    }
    Warning(origin, label + ": no screen shows this wording: " + names +
                        ". The screens read only " + Join(MapEntry::KnownStrings) + ".");
  }

  if (ExactObjectMember(branding, "systemOverrides") != nullptr) {
    Warning(origin, label +
                        ": systemOverrides isn't used any more; put them under guiOverrides, "
                        "keyed by the system's ID (ADR-014 §2.2).");
  }
  if (guiOverrides != nullptr) {
    for (const auto& member : *guiOverrides) {
      // An override may be keyed by a GUI's id or by a system's id, which stands for that system's
      // default layout, so it is reported only when both lookups fail.
      if (!IsKey(r_.Guis, member.Name) && !IsKey(r_.Systems, member.Name)) {
        Warning(origin,
                label + ": guiOverrides names '" + member.Name + "', which isn't installed.");
      }
    }
  }
}

}  // namespace aislewing::registry::detail
