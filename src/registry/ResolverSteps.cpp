// The resolver's presentation, map, portal, section, branding and safety-video steps.

#include <algorithm>
#include <utility>

#include "common/Text.hpp"
#include "registry/JsonMerge.hpp"
#include "registry/PackageTypes.hpp"
#include "registry/Resolver.hpp"

namespace aislewing::registry {
namespace {

// Matches for ids, views, packages and languages go through this helper; where `==` is used
// instead, as for modes, module kinds and package types, case counts.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return Text::EqualsOrdinalIgnoreCase(a, b);
}

/// `list`: an optional list of texts, std::optional or Boxed.
template <typename OptionalList>
bool Contains(const OptionalList& list, std::string_view item) {
  // An absent list contains nothing, so callers needn't test for one first. In BuildMapProduct a
  // map entry without `AirlineViews` therefore keeps all its views.
  return list && std::any_of(list->begin(), list->end(), [&](const std::string& candidate) {
           return EqualsIgnoreCase(candidate, item);
         });
}

// Without a module id the entry's own id names its module: an entry "x" with no `ModuleId` needs a
// module "x" to be registered.
template <typename Entry>
std::string ModuleOf(const Entry& entry) {
  // An empty module id is still a value: it names a module no package provides.
  return entry.ModuleId ? *entry.ModuleId : entry.Id;
}

// Serves as both map id and module id in the built-in fallback of GenericMap.
const std::string kGenericMap = "generic-map";
const std::string kGenericPortal = "generic-portal";

/// The object at `name` in `parent`, made an empty object first when it is anything else.
JsonObject& ChildObject(JsonObject& parent, std::string_view name) {
  // The returned reference points into `parent`, so nested calls edit the original tree and not a
  // copy. Whatever stood at `name` is lost if it wasn't an object.
  JsonValue* child = parent.Find(name);
  if (child == nullptr || !child->IsObject()) {
    parent.Set(name, JsonObject());
    // Looked up again because the earlier result was null or pointed at the value just replaced.
    child = parent.Find(name);
  }
  return child->AsObject();
}

}  // namespace

// Walks screens → map → product and gives up at the first step that is missing or of the wrong
// type. A blank product counts as none, so the caller gets either usable text or nullopt.
std::optional<std::string> Resolver::PresentationMapProduct(const JsonObject* presentation) {
  if (presentation == nullptr) return std::nullopt;
  // The one path the resolver reads and writes in a presentation uses exact names, as the writer
  // below does, so what is read is what the clients are given.
  const JsonValue* screens = presentation->Find("screens");
  if (screens == nullptr || !screens->IsObject()) return std::nullopt;
  const JsonValue* map = screens->AsObject().Find("map");
  if (map == nullptr || !map->IsObject()) return std::nullopt;
  const JsonValue* product = map->AsObject().Find("product");
  if (product == nullptr || !product->IsString() || Text::IsNullOrWhiteSpace(product->AsString())) {
    return std::nullopt;
  }
  return product->AsString();
}

// Creates the missing levels on the way and leaves the siblings of objects that already exist. For
// example, {"screens": 5} with id "x" becomes {"screens": {"map": {"product": "x"}}}, because 5 is
// no object and is replaced.
void Resolver::SetPresentationMapProduct(JsonObject& presentation, const std::string& id) {
  ChildObject(ChildObject(presentation, "screens"), "map").Set("product", JsonValue(id));
}

// Builds the presentation from the general to the specific: the "generic" system, then the given
// system, then the GUI. The order of the layer calls is the precedence, so moving one changes
// which layer has the last word.
JsonObject Resolver::MergePresentation(const Sourced<SystemEntry>* system,
                                       const Sourced<GuiEntry>* gui) const {
  JsonObject merged;
  // `merged` is captured by reference and grows with each call; a layer without a presentation is
  // skipped.
  const auto layer = [&](const Boxed<JsonObject>& presentation) {
    if (presentation) JsonMerge::Merge(merged, *presentation, "", {}, nullptr, nullptr);
  };
  if (const auto* generic = registries_.Systems.Find("generic")) layer(generic->Entry.Presentation);
  // The generic system was already layered above; without this test it would be merged twice when
  // it is also the chosen system.
  if (system != nullptr && !Text::EqualsOrdinalIgnoreCase(system->Entry.Id, "generic")) {
    layer(system->Entry.Presentation);
  }
  if (gui != nullptr) layer(gui->Entry.Presentation);
  return merged;
}

// First settles which map id is wanted from the mode, then checks that both the map and its module
// are installed. A wanted map that fails either check is recorded as missing and replaced by
// GenericMap, so the caller gets a piece in every case.
ResolvedPiece Resolver::ResolveMap(const std::optional<std::string>& id, bool fromFit,
                                   const std::string& mode, const AirlineEntry* airline,
                                   const std::string& topic, Context& context) const {
  std::string mapId;
  // The two portal modes ignore `id`: without IFE the map is always the generic one, and in
  // "portal" mode the airline's `PortalMapId` decides if there is one.
  if (mode == "portal-no-ife") {
    context.Step(topic, "No IFE on the real aircraft: the generic map (NO-SEAT).");
    mapId = kGenericMap;
  } else if (mode == "portal") {
    mapId = airline != nullptr && airline->PortalMapId ? *airline->PortalMapId : kGenericMap;
  } else if (!id) {
    context.Step(topic, "The system's layout names no map product; using the generic map.");
    mapId = kGenericMap;
  } else {
    mapId = *id;
    // Only an id from the fleet rule is explained here; any other id shows up first in the step
    // for the lookup below.
    if (fromFit) {
      context.Step(topic, "Map product " + mapId + ", from the airline's fleet rule (ADR-018).");
    }
  }
  // The generic map skips this lookup, since GenericMap does its own and a failure there must not
  // be reported as a missing requested map.
  if (mapId != kGenericMap) {
    if (const auto* map = registries_.Maps.Find(mapId)) {
      const MapEntry& entry = map->Entry;
      const std::string module = ModuleOf(entry);
      // A map entry alone isn't enough: the package that defines the map may be installed while
      // the module that draws it is not. The two cases record different missing items, "module"
      // here and "map" below.
      if (registries_.Modules.contains(module)) {
        context.Step(topic, "Map: " + entry.Name + " (" + map->Package + ").");
        return {entry.Id,     entry.Name.empty() ? entry.Id : entry.Name,
                module,       std::nullopt,
                map->Package, false};
      }
      context.Step(topic, "Map product " + entry.Name + " is known (" + map->Package +
                              "), but its module " + module +
                              " doesn't exist yet; using the generic map (MAP-01).");
      context.AddMissing(
          Missing("module", module, "The " + entry.Name + " map module isn't installed."));
    } else {
      context.Step(topic, "Map product " + mapId +
                              " isn't in any installed package; using the generic map (MAP-01).");
      context.AddMissing(
          Missing("map", mapId, "No installed package defines the map product " + mapId + "."));
    }
  }
  // Passes the wanted id on only if it isn't the generic map. GenericMap takes its presence as the
  // sign that the generic map stands in for something else.
  return GenericMap(mapId == kGenericMap ? std::nullopt : std::optional<std::string>(mapId),
                    context);
}

// `requestedId` is the map that couldn't be used, or nullopt when the generic map was the actual
// choice. It is handed back in the result, and it decides the fallback flag when the registry has
// a usable generic map.
ResolvedPiece Resolver::GenericMap(std::optional<std::string> requestedId, Context& context) const {
  if (const auto* map = registries_.Maps.Find(kGenericMap)) {
    const std::string module = ModuleOf(map->Entry);
    if (registries_.Modules.contains(module)) {
      // With a requested id, ResolveMap has already written a step saying that the generic map is
      // used, so a second one would repeat it.
      if (!requestedId) context.Step("map", "Map: the generic map.");
      const bool fallback = requestedId.has_value();
      return {map->Entry.Id, map->Entry.Name.empty() ? map->Entry.Id : map->Entry.Name,
              module,        std::move(requestedId),
              map->Package,  fallback};
    }
  }
  context.Step("map", "The core package's generic map is missing; using the built-in fallback.");
  // The last resort depends on no registry content and names no package. It is flagged as a
  // fallback even when the generic map itself was wanted.
  return {kGenericMap, "Generic map", kGenericMap, std::move(requestedId), std::nullopt, true};
}

// Starts from the map entry's own settings and lets the airline's overrides change views, units,
// POI sets and Ramadan times. The views are worked out in order: defaults, then the override list,
// then the network rule, which must come last.
MapProduct Resolver::BuildMapProduct(const ResolvedPiece& map,
                                     const std::optional<MapOverrides>& overrides,
                                     bool hasNetwork) const {
  MapProduct product;
  const auto* sourced = registries_.Maps.Find(map.Id);
  // Null when the registry has no map of this id, as can happen with the built-in generic map. The
  // product then keeps its defaults apart from the units and POI sets an override gives.
  const MapEntry* entry = sourced != nullptr ? &sourced->Entry : nullptr;
  // Static, so that `changes` can refer to it without a copy when there are no overrides.
  static const MapOverrides noOverrides;
  const MapOverrides& changes = overrides ? *overrides : noOverrides;
  if (entry != nullptr && entry->Views) {
    for (const auto& view : *entry->Views) {
      // Views listed in `AirlineViews` are off unless the airline adds them. With views a, b, c,
      // airline view c and no `AddViews`, the result is a, b; adding c gives a, b, c.
      if (!Contains(entry->AirlineViews, view) || Contains(changes.AddViews, view)) {
        product.Views.push_back(view);
      }
    }
  }
  // An override list replaces the defaults and sets the order. It is checked against all views of
  // the entry, so it can name an airline view without `AddViews`. From views a, b, c, the list c,
  // x, a gives c, a.
  if (changes.Views && !changes.Views->empty()) {
    std::vector<std::string> ordered;
    for (const auto& view : *changes.Views) {
      if (entry != nullptr && Contains(entry->Views, view)) ordered.push_back(view);
    }
    // If none of the listed views exists on this map, the default views stay, so a list of unknown
    // names doesn't empty the product.
    if (!ordered.empty()) product.Views = std::move(ordered);
  }
  // Runs after the override list so that naming "route-map" there can't bring it back without a
  // network.
  if (!hasNetwork) {
    std::erase_if(product.Views,
                  [](const std::string& view) { return EqualsIgnoreCase(view, "route-map"); });
  }
  if (changes.Units) {
    product.Units = JsonValue(*changes.Units);
  } else if (entry != nullptr) {
    product.Units = entry->Units;
  }
  if (entry != nullptr) {
    product.AutoCycle = entry->AutoCycle;
    product.FlightDataFields = entry->FlightDataFields;
    product.ScheduleStatus = entry->ScheduleStatus;
    product.Interaction = entry->Interaction;
    product.PoiPopups = entry->PoiPopups;
    product.WorldClock = entry->WorldClock;
    product.NativePoi = entry->NativePoi.value_or(false);
    product.CityWeather = Contains(entry->Features, "city-weather");
    // Needs both sides: the airline must turn it on and the map product must have the feature.
    product.RamadanTimes =
        changes.RamadanTimes.value_or(false) && Contains(entry->Features, "ramadan-times");
    product.ViewNames = entry->ViewNames;
    product.Labels = entry->Labels;
    product.Lines = entry->Lines;
    product.Parts = entry->Parts;
  }
  // Presence decides, not content: an empty override list still replaces the entry's sets.
  if (changes.PoiSets) {
    product.PoiSets = *changes.PoiSets;
  } else if (entry != nullptr && entry->PoiSets) {
    product.PoiSets = *entry->PoiSets;
  }
  return product;
}

// Works like ResolveMap: a portal needs both its entry and its module, and otherwise the reason is
// recorded and the generic portal takes its place.
ResolvedPiece Resolver::ResolvePortal(const std::optional<std::string>& id, const std::string& mode,
                                      Context& context) const {
  // No id and the generic id, in any case, both count as choosing the generic portal, so neither
  // is reported as missing or as a fallback.
  const bool generic = !id || EqualsIgnoreCase(*id, kGenericPortal);
  if (generic) {
    // The step is left out only in "seatback" mode with an id that names the generic portal.
    if (!(mode == "seatback" && id)) {
      context.Step("portal", mode == "portal-no-ife"
                                 ? "Wireless portal: the generic portal (NO-SEAT)."
                                 : "Wireless portal: the generic portal (SC-53).");
    }
  } else if (const auto* portal = registries_.Portals.Find(*id)) {
    const std::string module = ModuleOf(portal->Entry);
    if (registries_.Modules.contains(module)) {
      context.Step("portal",
                   "Wireless portal: " + portal->Entry.Id + " (" + portal->Package + ").");
      return {portal->Entry.Id, portal->Entry.Id, module, std::nullopt, portal->Package, false};
    }
    context.Step("portal", "Wireless portal " + *id + " is known (" + portal->Package +
                               "), but its module isn't installed yet; using the generic portal.");
    context.AddMissing(Missing("module", module, "The " + *id + " portal module isn't installed."));
  } else {
    context.Step("portal",
                 "Wireless portal " + *id + " isn't installed; using the generic portal (SC-53).");
    context.AddMissing(Missing("portal", *id, "The wireless portal " + *id + " isn't installed."));
  }
  if (const auto* portal = registries_.Portals.Find(kGenericPortal)) {
    const std::string module = ModuleOf(portal->Entry);
    if (registries_.Modules.contains(module)) {
      // The requested id and the fallback flag go together here: both are set only if another
      // portal was asked for and couldn't be used.
      return {portal->Entry.Id, portal->Entry.Id, module, generic ? std::nullopt : id,
              portal->Package,  !generic};
    }
  }
  context.Step("portal",
               "The core package's generic portal is missing; using the built-in fallback.");
  // Used when the generic portal's entry or module isn't registered; like the built-in map, it
  // names no package and is always a fallback.
  return {kGenericPortal, "Generic portal", kGenericPortal, id, std::nullopt, true};
}

std::vector<ResolvedSection> Resolver::Sections() const {
  std::vector<ResolvedSection> sections;
  for (const auto& [id, module] : registries_.ModuleRecords) {
    // Other kinds of module are registered in the same records and are passed over.
    if (module.Kind != "section") continue;
    const auto* package = registries_.Modules.Find(id);
    // A section without a name shows its id, and one whose package isn't known gets an empty
    // package text.
    sections.push_back({id, module.Name.value_or(id), package != nullptr ? *package : ""});
  }
  // Sorting by id makes the list independent of the order in which the modules were recorded.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const ResolvedSection& a, const ResolvedSection& b) {
                     return Text::CompareOrdinal(a.Id, b.Id) < 0;
                   });
  return sections;
}

/// The working state of one branding resolution.
struct Resolver::BrandingState {
  JsonObject Values;
  OrderedMap<std::string, std::string> Sources;
  std::vector<BrandingLayer> Layers;

  // Merges one layer over the values gathered so far, so the order of the calls decides
  // precedence. A null `branding` does nothing, which lets callers pass the result of GuiOverrides
  // without a check.
  void Apply(const JsonObject* branding, const std::string& layer, const std::string& id,
             const std::optional<std::string>& package) {
    if (branding == nullptr) return;
    // Handed to the merge along with `Sources`, for example "airline (pkg)" for layer "airline"
    // and package "pkg".
    const std::string label = package ? layer + " (" + *package + ")" : layer;
    const std::int32_t count =
        JsonMerge::Merge(Values, *branding, "", DroppedBrandingKeys, &Sources, &label);
    // A layer for which the merge counts nothing is left out, so the step text built from `Layers`
    // names only those that contributed.
    if (count > 0) Layers.push_back({layer, id, package, count});
  }
};

namespace {

/// The part of a branding object for one GUI: the first "guiOverrides" member named like the GUI
/// (ignoring case), when that member is an object.
const JsonObject* GuiOverrides(const JsonObject& branding, const std::string& gui) {
  // The result points into `branding` and is valid only as long as that object is.
  const JsonValue* overrides = branding.Find("guiOverrides");
  if (overrides == nullptr || !overrides->IsObject()) return nullptr;
  for (const auto& [name, value] : overrides->AsObject()) {
    if (!EqualsIgnoreCase(name, gui)) continue;
    return value.IsObject() ? &value.AsObject() : nullptr;
  }
  return nullptr;
}

}  // namespace

// Applies the layers from the weakest to the strongest. With packages A and B, a local override L
// and a GUI, the order is generic, A, B, A's GUI part, B's GUI part, L, L's GUI part.
ResolvedBranding Resolver::ResolveBranding(const std::optional<std::string>& id,
                                           const std::optional<std::string>& gui,
                                           Context& context) const {
  BrandingState state;
  if (const auto* generic = registries_.Branding.Find("generic")) {
    for (const auto& contribution : *generic) {
      state.Apply(&contribution.Entry, "generic", "generic", contribution.Package);
    }
  } else {
    context.Step("branding", "The core package's generic theme is missing.");
  }
  if (!id) {
    context.Step("branding", "No airline branding: the generic theme (BRD-01).");
  } else if (EqualsIgnoreCase(*id, "generic")) {
    context.Step("branding", "Branding: the generic theme.");
  } else if (const auto* contributions = registries_.Branding.Find(*id)) {
    // Contributions at or above the layer of "local" are kept apart, because they must come after
    // everything from packages, GUI parts included.
    const std::int32_t localLayer = PackageTypes::Layer("local");
    std::vector<const Sourced<JsonObject>*> packaged;
    std::vector<const Sourced<JsonObject>*> local;
    for (const auto& contribution : *contributions) {
      (contribution.Priority < localLayer ? packaged : local).push_back(&contribution);
    }
    for (const auto* contribution : packaged) {
      state.Apply(&contribution->Entry, "airline", *id, contribution->Package);
    }
    // A second pass and not part of the loop above: otherwise the general values of a later
    // package would be merged over the GUI part of an earlier one.
    if (gui) {
      for (const auto* contribution : packaged) {
        state.Apply(GuiOverrides(contribution->Entry, *gui), "airline-gui", *id,
                    contribution->Package);
      }
    }
    // Local files come last, so even their general values are merged over a package's GUI part.
    for (const auto* contribution : local) {
      state.Apply(&contribution->Entry, "local", *id, contribution->Package);
      if (gui)
        state.Apply(GuiOverrides(contribution->Entry, *gui), "local", *id, contribution->Package);
    }
    std::string labels;
    for (const auto& layer : state.Layers) {
      if (!labels.empty()) labels += " → ";
      labels +=
          layer.Package ? layer.Layer + " (" + *layer.Package + ")" : layer.Layer + " " + layer.Id;
    }
    context.Step("branding", "Branding " + *id + ": " + labels + " (BR-02).");
  } else {
    context.Step("branding",
                 "Branding " + *id + " isn't installed; the generic theme is used (BR-02).");
    context.AddMissing(Missing("branding", *id, "The branding " + *id + " isn't installed."));
  }
  // The id is returned as requested, even when that branding isn't installed and the values are
  // only the generic theme's.
  return {id, std::move(state.Values), std::move(state.Sources), std::move(state.Layers)};
}

// Looks up the airline and normalizes the type, which the other overload compares as given,
// ignoring only case. The steps go into a context that is dropped, so this caller gets the result
// without the explanation.
SafetyVideoResolution Resolver::SafetyVideos(std::optional<std::string_view> airline,
                                             std::optional<std::string_view> aircraftType,
                                             std::optional<std::string> cabinClass,
                                             std::optional<std::string> language) const {
  const auto found = registries_.FindAirline(airline);
  Context discarded;
  return SafetyVideos(found ? &*found : nullptr, NormalizeType(aircraftType), cabinClass, language,
                      discarded);
}

// Selects the airline's videos, drops those that don't suit the type and class, then ranks the
// rest. Every path returns the crew-demo fallback, so an empty candidate list is a valid answer
// and not an error.
SafetyVideoResolution Resolver::SafetyVideos(const Airline* airline,
                                             const std::optional<std::string>& type,
                                             const std::optional<std::string>& cabinClass,
                                             const std::optional<std::string>& language,
                                             Context& context) const {
  const AirlineEntry* entry = airline != nullptr ? &airline->Entry : nullptr;
  // The airline's first language is its default, and "en" stands in when it lists none. A caller
  // that gives no language gets this one as `wanted`.
  const std::string defaultLanguage =
      entry != nullptr && entry->Languages && !entry->Languages->empty() ? entry->Languages->front()
                                                                         : "en";
  const std::string wanted = language.value_or(defaultLanguage);
  const SafetyVideoResolution none{wanted, cabinClass, {}, "crew-demo"};
  if (entry == nullptr) {
    context.Step("safety-video",
                 "No airline, so no safety video: the crew-demo screen is used (SV-40).");
    return none;
  }

  // Packages that define only a custom or ceased variant of this code.
  std::vector<std::string> alternateOnly;
  if (const auto* alternates = registries_.Alternates.Find(entry->Icao)) {
    const auto* regular = registries_.Airlines.Find(entry->Icao);
    const auto regularPackages = AirlinePackages(regular);
    for (const auto& alternate : *alternates) {
      // A package that defines both the regular airline and a variant stays usable for the regular
      // one. If A defines both and B only the variant, just B lands in `alternateOnly`.
      const bool shared = std::any_of(
          regularPackages.begin(), regularPackages.end(),
          [&](const std::string& package) { return EqualsIgnoreCase(package, alternate.Package); });
      if (!shared) alternateOnly.push_back(alternate.Package);
    }
  }
  std::vector<const Sourced<SafetyVideoEntry>*> selected;
  for (const auto& [id, video] : registries_.SafetyVideos) {
    if (!EqualsIgnoreCase(video.Entry.Airline, entry->Icao)) continue;
    // Regular and variant airlines share a code, so the code can't tell their videos apart and the
    // package has to. A variant takes videos only from its own package; a regular airline takes
    // them from any package not in `alternateOnly`.
    const bool allowed =
        entry->IsAlternate()
            ? EqualsIgnoreCase(video.Package, airline->Package)
            : std::none_of(alternateOnly.begin(), alternateOnly.end(),
                           [&package = video.Package](const std::string& p) {
                             return EqualsIgnoreCase(p, package);
                           });
    if (allowed) selected.push_back(&video);
  }
  // Of several airline packages, only the highest-priority one's videos count.
  std::optional<std::int32_t> top;
  for (const auto* video : selected) {
    if (video->PackageType == "airline")
      top = std::max(top.value_or(video->Priority), video->Priority);
  }
  if (top) {
    // Videos from other package types stay whatever their priority. With airline packages at 10
    // and 20, only the videos at 20 stay, plus those that aren't from an airline package.
    std::erase_if(selected, [&](const Sourced<SafetyVideoEntry>* video) {
      return video->PackageType == "airline" && video->Priority != *top;
    });
  }
  if (selected.empty()) {
    context.Step("safety-video", "No safety video for " + entry->DisplayName() +
                                     " in the registry: the crew-demo screen is used (SV-40, "
                                     "VID-04).");
    return none;
  }
  struct Ranked {
    int Tier;
    int LanguageFit;
    SafetyVideoCandidate Candidate;
  };
  std::vector<Ranked> ranked;
  for (const auto* sourced : selected) {
    const SafetyVideoEntry& video = sourced->Entry;
    // Checked before type and class, so the step is also written for a video that wouldn't have
    // fitted anyway.
    if (!video.Embeddable) {
      context.Step("safety-video", "Video " + video.Id +
                                       " skipped: embedding was not allowed when it was last "
                                       "checked.");
      continue;
    }
    const bool typed = video.AircraftTypes && !video.AircraftTypes->empty();
    // A video made for certain types is never offered when the type is unknown; one without types
    // fits any aircraft.
    if (typed && (!type || !Contains(video.AircraftTypes, *type))) continue;
    // Likewise, a video tied to a class needs a known and equal class.
    if (video.CabinClass && (!cabinClass || !EqualsIgnoreCase(*video.CabinClass, *cabinClass))) {
      continue;
    }
    // Lower is better. With "de" wanted and "en" as default: German speech is 0, German captions
    // 1, English without them 2, and French without them 3.
    const int fit = EqualsIgnoreCase(video.Language, wanted)            ? 0
                    : Contains(video.Captions, wanted)                  ? 1
                    : EqualsIgnoreCase(video.Language, defaultLanguage) ? 2
                                                                        : 3;
    int tier = 0;
    std::string rule;
    if (typed) {
      // Tier 1 needs a class on the video as well as the wanted language; a video for the right
      // type with no class is tier 2 even in that language.
      const bool exact = video.CabinClass && fit == 0;
      tier = exact ? 1 : 2;
      rule = exact ? "airline+type+class+language" : "airline+type";
    } else {
      // Captions in the wanted language count as much as speech for the tier; `LanguageFit` then
      // puts speech first within it.
      tier = fit <= 1 ? 3 : 4;
      rule = fit == 0 ? "airline+language" : fit == 1 ? "airline+captions" : "airline";
    }
    ranked.push_back(
        {tier,
         fit,
         {video.Id, video.Provider, video.VideoId, video.Language,
          video.Captions ? std::vector<std::string>(*video.Captions) : std::vector<std::string>{},
          std::move(rule), sourced->Package, video.StartSeconds, video.EndSeconds,
          video.DurationSeconds}});
  }
  // The tier outweighs the language: a video for this type in another language (tier 2, fit 3)
  // comes before a general one in the wanted language (tier 3, fit 0). The id breaks ties, so
  // equal input gives equal order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.Tier != b.Tier) return a.Tier < b.Tier;
    if (a.LanguageFit != b.LanguageFit) return a.LanguageFit < b.LanguageFit;
    return Text::CompareOrdinal(a.Candidate.Id, b.Candidate.Id) < 0;
  });
  SafetyVideoResolution result = none;
  for (auto& item : ranked) result.Candidates.push_back(std::move(item.Candidate));
  // This test also keeps `size() - 1` below from wrapping around on an empty list.
  if (!result.Candidates.empty()) {
    const auto& first = result.Candidates.front();
    context.Step("safety-video", "Safety video for " + wanted + ": " + first.Id + " (" +
                                     first.Rule + "), then " +
                                     std::to_string(result.Candidates.size() - 1) +
                                     " more before the crew-demo screen.");
  } else {
    context.Step("safety-video", "No " + entry->DisplayName() +
                                     " safety video fits this aircraft and class: the crew-demo "
                                     "screen is used (SV-40).");
  }
  return result;
}

}  // namespace aislewing::registry
