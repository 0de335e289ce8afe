/*
 * Turns one flight's request into a finished Resolution in a fixed run of stages: airline,
 * aircraft type, fit, mode, system, GUI, presentation and map, portal, branding, cabin classes,
 * seat map and safety video. The order matters, since later stages read earlier results: the fit
 * names the system, the system decides which GUIs qualify, and both shape the map. A lookup that
 * finds nothing leads to a more generic choice and a log line rather than an error. One Context
 * passes through the stages to gather the decision log and the missing pieces, and Resolve moves
 * both into the result at the end.
 */
#include "registry/Resolver.hpp"

#include <algorithm>
#include <utility>

#include "common/Text.hpp"

namespace aislewing::registry {
namespace {

// Absent, empty and whitespace-only count alike, so a member written as " " is treated as if it
// had been left out.
bool IsBlank(const std::optional<std::string>& text) {
  return !text || Text::IsNullOrWhiteSpace(*text);
}

// The same rule for Boxed members of registry entries, such as an aircraft type's family.
bool IsBlank(const Boxed<std::string>& text) {
  return !text || Text::IsNullOrWhiteSpace(*text);
}

// For ids, codes and package names; the fixed words go through SameIgnoringAsciiCase instead.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return Text::EqualsOrdinalIgnoreCase(a, b);
}

/// Fixed vocabulary ("none", "unknown", "generic") compares ignoring ASCII case only.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Must come first: the loop indexes both texts by the length of `a`, so a shorter `b` would be
  // read past its end.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z move, so "N" (78) becomes "n" (110), while the bytes of multi-byte UTF-8
    // characters stay as they are and no locale plays a part.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An absent text matches no word. The text isn't trimmed: "NONE" is "none", but " none" isn't.
bool Is(const std::optional<std::string>& text, std::string_view word) {
  return text && SameIgnoringAsciiCase(*text, word);
}

// The separator goes before each item except the first, so {"a", "b"} with ", " gives "a, b" and
// an empty list gives an empty text.
std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

/// `list`: an optional list, std::optional or Boxed.
template <typename OptionalList>
bool HasItems(const OptionalList& list) {
  return list && !list->empty();
}

// A rule without a type list covers nothing. Types are compared whole, ignoring case; there is no
// prefix or family matching here.
bool Covers(const Fit& rule, std::string_view type) {
  if (!rule.AircraftTypes) return false;
  return std::any_of(rule.AircraftTypes->begin(), rule.AircraftTypes->end(),
                     [&](const std::string& item) { return SameIgnoringCase(item, type); });
}

// True only for the written word. A rule that names no system at all isn't "unknown": PickFit may
// choose it, and ResolveSystem then turns to the generic system.
bool IsUnknownSystem(const Fit& rule) {
  return Is(rule.IfeSystemId, "unknown");
}

/// A profile as the report writes it: texts the entry leaves out take the default profile's.
SystemProfile ProfileOf(const SystemEntry& entry) {
  // Without a profile the entry takes the default as a whole. With one, just the three texts below
  // are filled in, and only where empty; its other members stay as the entry gives them.
  if (!entry.Profile) return Resolver::DefaultProfile();
  SystemProfile profile = *entry.Profile;
  const SystemProfile& fallback = Resolver::DefaultProfile();
  if (profile.Skin.empty()) profile.Skin = fallback.Skin;
  if (profile.Display.empty()) profile.Display = fallback.Display;
  if (profile.AfterSafety.empty()) profile.AfterSafety = fallback.AfterSafety;
  return profile;
}

/// A seat-map deck as the report writes it: missing texts "" and missing lists [].
SeatMapDeck ReportDeck(const SeatMapDeck& deck) {
  SeatMapDeck result;
  result.Id = deck.Id.value_or("");
  // Created before the check, so a deck without cabins reports an empty list rather than an absent
  // one.
  result.Cabins.emplace();
  if (deck.Cabins) {
    for (const auto& cabin : *deck.Cabins) {
      result.Cabins->push_back({cabin.Class.value_or(""), cabin.Rows, cabin.Layout.value_or("")});
    }
  }
  result.Exits = deck.Exits.value_or(std::vector<std::int32_t>{});
  return result;
}

// The values of Resolution::Mode. Resolve starts from this one and leaves it only when the fit's
// system is "none" and no system was picked by hand.
const std::string kSeatback = "seatback";
const std::string kPortal = "portal";
const std::string kPortalNoIfe = "portal-no-ife";

}  // namespace

void Resolver::Context::Step(std::string topic, std::string message) {
  Steps.push_back({std::move(topic), std::move(message)});
}

// Keeps one piece per kind and id, with the message of the first. The flight and several cabin
// classes can run into the same missing GUI, which would otherwise be listed several times. Kinds
// compare exactly, ids ignoring case.
void Resolver::Context::AddMissing(MissingPiece piece) {
  for (const auto& listed : Missing) {
    if (listed.Kind == piece.Kind && SameIgnoringCase(listed.Id, piece.Id)) return;
  }
  Missing.push_back(std::move(piece));
}

Resolver::Resolver(const Registries& registries, std::optional<std::string> homepage)
    : registries_(registries), homepage_(std::move(homepage)) {}

const SystemProfile& Resolver::DefaultProfile() {
  // Built on the first call and kept for the rest of the program, so callers may hold the
  // reference.
  static const SystemProfile profile{"generic", "none", 200, std::nullopt, 0, "previous"};
  return profile;
}

// A blank type becomes none, which lets the sim's type step in for a blank one from the plan.
// Trimming and upper-casing, as in " a320 " to "A320", let Resolve compare the two types with a
// plain !=.
std::optional<std::string> Resolver::NormalizeType(std::optional<std::string_view> type) {
  if (!type || Text::IsNullOrWhiteSpace(*type)) return std::nullopt;
  return Text::ToUpperInvariant(Text::Trim(*type));
}

// Names the members that are present, in this fixed order: an entry that changes Views and Units
// gives "view order, units".
std::string Resolver::DescribeMapOverrides(const MapOverrides& overrides) {
  std::vector<std::string> parts;
  if (overrides.Views) parts.emplace_back("view order");
  if (overrides.AddViews) parts.emplace_back("optional views");
  if (overrides.Units) parts.emplace_back("units");
  if (overrides.PoiSets) parts.emplace_back("POI sets");
  return Join(parts, ", ");
}

std::string Resolver::Describe(const Airline& airline) {
  const AirlineEntry& entry = airline.Entry;
  std::string suffix;
  // Ceased wins over custom when an entry is both. A custom airline reads "Example Air (ABC,
  // custom)", or "ABC, custom" when it has no name.
  if (!IsBlank(entry.Ceased)) {
    suffix = ", ceased " + *entry.Ceased;
  } else if (entry.Custom) {
    suffix = ", custom";
  }
  if (entry.Name && !entry.Name->empty()) return *entry.Name + " (" + entry.Icao + suffix + ")";
  return entry.Icao + suffix;
}

AirlineOption Resolver::Option(const Airline& airline) {
  const AirlineEntry& entry = airline.Entry;
  // The same precedence as in Describe, so an option's kind agrees with the text in the log.
  std::string kind = !IsBlank(entry.Ceased) ? "ceased" : entry.Custom ? "custom" : "active";
  return {Registries::AirlineKey(airline),
          entry.Icao,
          entry.Iata,
          entry.DisplayName(),
          std::move(kind),
          entry.Ceased,
          airline.Package};
}

std::vector<std::string> Resolver::AirlinePackages(const Airline* airline) const {
  if (airline == nullptr) return {};
  // Contributors are filed under the ICAO code, which an alternate shares with the regular
  // airline. An alternate therefore skips that lookup and names just its own package.
  const auto* contributors = airline->Entry.IsAlternate()
                                 ? nullptr
                                 : registries_.AirlineContributors.Find(airline->Entry.Icao);
  if (contributors == nullptr) return {airline->Package};
  std::vector<std::string> others;
  // The map leads from member to package, so a package turns up once for each member it set.
  // Repeats and the airline's own package are skipped here: with own package "core", the values
  // P2, core, P1, P2 leave P2 and P1, and the final list is P1, P2, core.
  for (const auto& [path, package] : *contributors) {
    if (SameIgnoringCase(package, airline->Package)) continue;
    if (std::none_of(others.begin(), others.end(),
                     [&package = package](const std::string& seen) {
                       return SameIgnoringCase(seen, package);
                     })) {
      others.push_back(package);
    }
  }
  // Ordinal order makes the log text independent of the order in which the members were merged.
  // The airline's own package is added after the sort so that it stays last.
  std::sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
    return Text::CompareOrdinal(a, b) < 0;
  });
  others.push_back(airline->Package);
  return others;
}

OrderedMap<std::string, std::string> Resolver::AirlineSources(const Airline& airline) const {
  // An alternate has no sources: a lookup by its code would give the regular airline's.
  if (airline.Entry.IsAlternate()) return {};
  const auto* contributors = registries_.AirlineContributors.Find(airline.Entry.Icao);
  return contributors == nullptr ? OrderedMap<std::string, std::string>{} : *contributors;
}

// Only builds the piece, with the homepage filled in. It isn't reported until the caller hands it
// to Context::AddMissing.
MissingPiece Resolver::Missing(std::string kind, std::string id, std::string message) const {
  return {std::move(kind), std::move(id), std::move(message), homepage_};
}

Resolver::AirlinePick Resolver::PickAirline(
    const std::string& code, const std::optional<OrderedMap<std::string, std::string>>& remembered,
    Context& context) const {
  // No candidate gives an empty pick, which Resolve reports as a missing package. A single
  // candidate comes back without a choice, and the remembered answers aren't consulted, since
  // there is nothing to ask.
  auto candidates = registries_.AirlineCandidates(code);
  if (candidates.empty()) return {};
  if (candidates.size() == 1) return {std::move(candidates.front()), std::nullopt};
  const std::string normalized = Text::ToUpperInvariant(Text::Trim(code));
  std::optional<std::string> rememberedKey;
  if (remembered) {
    // Walked entry by entry because codes compare ignoring case, with the first match taken.
    for (const auto& [rememberedCode, key] : *remembered) {
      if (SameIgnoringCase(rememberedCode, normalized)) {
        rememberedKey = key;
        break;
      }
    }
  }
  // The first candidate stands in when no remembered key matches. Index 0 can also be a remembered
  // answer, so `found` tells the two apart. A remembered airline that is no longer among the
  // candidates leaves it false, and the log asks for a pick again.
  std::size_t chosen = 0;
  bool found = false;
  if (rememberedKey) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (SameIgnoringCase(Registries::AirlineKey(candidates[i]), *rememberedKey)) {
        chosen = i;
        found = true;
        break;
      }
    }
  }
  std::vector<std::string> others;
  ::aislewing::registry::AirlineChoice choice{normalized, {}, {}, found};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Options holds the chosen airline too, in candidate order; `others` leaves it out, for the
    // "Also" part of the log line.
    choice.Options.push_back(Option(candidates[i]));
    if (i != chosen) others.push_back(Describe(candidates[i]));
  }
  // The key and the log text are taken from the candidate before it is moved into the return value
  // below.
  choice.Chosen = Registries::AirlineKey(candidates[chosen]);
  context.Step("airline", "Code " + normalized + " fits " + std::to_string(candidates.size()) +
                              " airlines; using " + Describe(candidates[chosen]) +
                              (found ? ", as picked before (BR-43). Also: "
                                     : " until you pick one in the bridge window (BR-43). Also: ") +
                              Join(others, ", ") + ".");
  return {std::move(candidates[chosen]), std::move(choice)};
}

// Goes from the closest fit to the most generic: the rule for the type, a rule of the same family,
// one of the same size, the airline's default, its first usable rule, the default of airline "*",
// then a built-in fit. The first hit returns a copy of the fit, the name of the step that gave it
// and, for a borrowed rule, the type it came from.
Resolver::FitPick Resolver::PickFit(const AirlineEntry* airline,
                                    const std::optional<std::string>& type,
                                    Context& context) const {
  // Rules without types are dropped here, which is why the code below reads AircraftTypes and its
  // first element without checking. The pointers lead into the airline's own fleet list.
  std::vector<const Fit*> rules;
  if (airline != nullptr && airline->Fleet) {
    for (const auto& rule : *airline->Fleet) {
      if (HasItems(rule.AircraftTypes)) rules.push_back(&rule);
    }
  }
  const std::string name = airline != nullptr ? airline->DisplayName() : std::string();
  if (airline != nullptr && type) {
    std::vector<const Fit*> matches;
    for (const Fit* rule : rules) {
      if (Covers(*rule, *type)) matches.push_back(rule);
    }
    // Double rules are reported but don't stop the search; fleet order decides.
    if (matches.size() > 1) {
      context.Step("fit", name + " has " + std::to_string(matches.size()) + " rules for " + *type +
                              ", where one is expected; using the first.");
    }
    // Only the first match is looked at. If its system is unknown, the search goes on to
    // borrowing, even when a second rule covers the type as well.
    if (!matches.empty() && !IsUnknownSystem(*matches.front())) {
      const Fit& match = *matches.front();
      if (match.IfeGeneration && !match.IfeGeneration->empty()) {
        context.Step("fit", name + " " + *type +
                                ": the airline's rule for the type (real system: " +
                                *match.IfeGeneration + ").");
      } else {
        context.Step("fit", name + " " + *type + ": the airline's rule for the type.");
      }
      return {match, "aircraft-type", std::nullopt};
    }
    if (!matches.empty()) {
      context.Step("fit", name + " " + *type +
                              ": the airline's rule for the type has no IFE data (system unknown), "
                              "so another of its rules is borrowed.");
    } else {
      context.Step("fit", name + " has no rule for " + *type + ".");
    }
    std::vector<const Fit*> candidates;
    // Leaves rules worth borrowing for family or size: those that cover the type itself have been
    // dealt with above, and an unknown system would bring no IFE data.
    for (const Fit* rule : rules) {
      if (!IsUnknownSystem(*rule) && !Covers(*rule, *type)) candidates.push_back(rule);
    }
    const auto* typeEntry = registries_.AircraftTypes.Find(*type);
    // Family and size are known only through this table, so without an entry both steps are
    // skipped and the airline's default fit comes next.
    if (typeEntry == nullptr) {
      context.Step("fit", *type +
                              " isn't in the aircraft-type table, so no rule of the same family or "
                              "size can be borrowed (01 §2a).");
    } else {
      // Pairs the value wanted with the member to read from other types, so that one loop serves
      // both family and size.
      struct Criterion {
        const char* Rule;
        const char* Label;
        const Boxed<std::string>& Wanted;
        Boxed<std::string> AircraftTypeEntry::*Member;
      };
      const Criterion criteria[] = {
          {"family", "same family", typeEntry->Entry.Family, &AircraftTypeEntry::Family},
          {"size", "same size", typeEntry->Entry.Size, &AircraftTypeEntry::Size},
      };
      // Family is tried on all candidates before size is tried on any. If the first rule matches
      // in size and the second in family, the second wins and Rule is "family".
      for (const auto& criterion : criteria) {
        // A blank value would otherwise pair the type with others whose family or size is just as
        // blank.
        if (IsBlank(criterion.Wanted)) continue;
        for (const Fit* candidate : candidates) {
          // The first type in the rule that matches is reported as BorrowedFrom. Types not in the
          // table can't be compared and are skipped.
          for (const auto& aircraftType : *candidate->AircraftTypes) {
            const auto* entry = registries_.AircraftTypes.Find(aircraftType);
            if (entry == nullptr) continue;
            const auto& value = entry->Entry.*criterion.Member;
            if (!value || !SameIgnoringCase(*value, *criterion.Wanted)) continue;
            context.Step("fit", name + " " + *type + ": borrowing its " + aircraftType + " rule (" +
                                    criterion.Label + ": " + *criterion.Wanted + ").");
            return {*candidate, criterion.Rule, aircraftType};
          }
        }
      }
    }
  }
  // Comes before the airline's other rules, and is also the first stop when no type is known. The
  // default isn't checked for an unknown system; ResolveSystem deals with that.
  if (airline != nullptr && airline->DefaultFit) {
    context.Step("fit", !type ? "No aircraft type; using " + name + "'s default fit."
                              : name + " " + *type +
                                    ": nothing of the same family or size, so the airline's "
                                    "default fit.");
    return {*airline->DefaultFit, "airline-default", std::nullopt};
  }
  // Fleet order decides which rule is taken. Without an airline `rules` is empty, so the empty
  // `name` never reaches these messages.
  for (const Fit* rule : rules) {
    if (IsUnknownSystem(*rule)) continue;
    const std::string& first = rule->AircraftTypes->front();
    context.Step("fit", name + " " + type.value_or("(no aircraft type)") +
                            ": borrowing its most-flown rule, " + first + ".");
    return {*rule, "airline-any", first};
  }
  if (airline == nullptr) {
    context.Step("fit",
                 "Using the generic fit: the generic system with its default layout and the "
                 "generic map (01 §2).");
  } else {
    context.Step("fit", name + " has no rule to borrow for " + type.value_or("this aircraft") +
                            " and no default fit; using the generic fit.");
  }
  // The generic fit is the default fit of the airline entry with the key "*", so a registry can
  // set it.
  const auto* generic = registries_.Airlines.Find("*");
  if (generic != nullptr && generic->Entry.DefaultFit) {
    return {*generic->Entry.DefaultFit, "generic", std::nullopt};
  }
  // With no such entry either, a fit that names just the generic system keeps the later stages
  // working.
  Fit builtIn;
  builtIn.IfeSystemId = "generic";
  builtIn.Source = "built in";
  return {std::move(builtIn), "generic", std::nullopt};
}

// Turns a system id into a system with its registry entry. Blank, "unknown" and "generic" are
// settled before the lookup and pass on no requested id, so the generic entry isn't marked as a
// fallback for them. An id that isn't installed is passed on, and the result is marked.
Resolver::SystemResult Resolver::ResolveSystem(const std::optional<std::string>& id,
                                               const std::string& topic, Context& context,
                                               bool quiet) const {
  if (IsBlank(id)) {
    context.Step(topic, "The fit names no IFE system; using the generic system (SYS-02).");
    return GenericSystem(std::nullopt, topic, context);
  }
  if (Is(id, "unknown")) {
    context.Step(topic,
                 "The real IFE system on this aircraft isn't known yet; using the generic system "
                 "with the airline's branding (OTHER-VEND).");
    return GenericSystem(std::nullopt, topic, context);
  }
  if (Is(id, "generic")) {
    // Quiet for the portal modes, where Resolve has already logged why there is no seatback
    // system.
    if (!quiet) {
      context.Step(topic,
                   "The fit uses the generic system: the seatback vendor is outside v1 or not "
                   "named (OTHER-VEND).");
    }
    return GenericSystem(std::nullopt, topic, context);
  }
  if (const auto* entry = registries_.Systems.Find(*id)) {
    context.Step(topic, "IFE system: " + entry->Entry.Name + " (" + entry->Package + ").");
    // An empty name falls back to the id, so the piece has something to show.
    const std::string& name = entry->Entry.Name.empty() ? entry->Entry.Id : entry->Entry.Name;
    return {{entry->Entry.Id, name, std::nullopt, entry->Package, false, ProfileOf(entry->Entry)},
            entry};
  }
  context.Step(topic,
               "IFE system " + *id +
                   " isn't in any installed package; using the generic system (OTHER-VEND).");
  context.AddMissing(
      Missing("system", *id, "No installed system pack defines the IFE system " + *id + "."));
  return GenericSystem(*id, topic, context);
}

Resolver::SystemResult Resolver::GenericSystem(std::optional<std::string> requestedId,
                                               const std::string& topic, Context& context) const {
  if (const auto* entry = registries_.Systems.Find("generic")) {
    // Read before `requestedId` is moved into the result below; afterwards its content could no
    // longer be relied on.
    const bool fallback = requestedId.has_value();
    const std::string& name = entry->Entry.Name.empty() ? entry->Entry.Id : entry->Entry.Name;
    return {{entry->Entry.Id, name, std::move(requestedId), entry->Package, fallback,
             ProfileOf(entry->Entry)},
            entry};
  }
  context.Step(topic,
               "The core package's generic system is missing; using the built-in fallback. "
               "Reinstall Aislewing if this persists.");
  // A fallback whether or not a system was asked for, with no package and a null entry. Code that
  // uses SystemResult::Entry has to allow for that null.
  return {{"generic", "Generic IFE", std::move(requestedId), std::nullopt, true, DefaultProfile()},
          nullptr};
}

Resolver::GuiResult Resolver::SystemResult::DefaultGui(
    std::optional<std::string> requestedId) const {
  // A default layout takes the system's own id, and there is no GUI entry behind it. A system
  // "abc" named "Abc" gives the GUI "abc", named "Abc default".
  return {{Piece.Id, Piece.Name + " default", Piece.Id, std::nullopt, true, std::move(requestedId),
           Piece.Package},
          nullptr};
}

ResolvedGui Resolver::GuiFromEntry(const Sourced<GuiEntry>& gui,
                                   std::optional<std::string> requestedId) {
  // A GUI without a name shows its id. The false marks it as an entry of its own rather than a
  // system's default layout.
  return {gui.Entry.Id,
          gui.Entry.Name.value_or(gui.Entry.Id),
          gui.Entry.System,
          gui.Entry.Airline,
          false,
          std::move(requestedId),
          gui.Package};
}

Resolver::GuiResult Resolver::ResolveGui(const std::optional<std::string>& pickedId,
                                         const std::optional<std::string>& fitId,
                                         const std::optional<std::string>& airline,
                                         const SystemResult& system, const std::string& topic,
                                         Context& context) const {
  const std::string& systemId = system.Piece.Id;
  const std::string& systemName = system.Piece.Name;
  // Keeps the first GUI that was passed over. Whatever is chosen later reports it as RequestedId,
  // so a failed hand pick still shows when the fit's GUI is used.
  std::optional<std::string> requested;
  // The hand pick is tried before the fit's GUI. If neither can be used, the airline's layout for
  // the system follows, then the system's default.
  const std::pair<const std::optional<std::string>*, bool> candidates[] = {{&pickedId, true},
                                                                           {&fitId, false}};
  for (const auto& [candidateText, byHand] : candidates) {
    if (IsBlank(*candidateText)) continue;
    const std::string& candidate = **candidateText;
    // The system's own id asks for its default layout. This is tested before the lookup, since
    // that layout has no registry entry of its own.
    if (SameIgnoringCase(candidate, systemId)) {
      context.Step(topic, byHand ? systemName +
                                       "'s default layout picked by hand for this flight "
                                       "(AIR-04)."
                                 : "GUI: " + systemName + "'s default layout, as the fit asks.");
      return system.DefaultGui(requested);
    }
    const auto* gui = registries_.Guis.Find(candidate);
    if (gui == nullptr) {
      context.Step(topic, "GUI " + candidate + " isn't in any installed package; ignored.");
      // A missing GUI is reported when the fit names it; a hand pick that isn't installed is just
      // logged.
      if (!byHand) {
        context.AddMissing(Missing("gui", candidate, "The GUI " + candidate + " isn't installed."));
      }
      if (!requested) requested = candidate;
      continue;
    }
    // A layout is accepted only for the system it was made for. After a system is picked by hand,
    // the fit's GUI for the original system is passed over here.
    if (SameIgnoringCase(gui->Entry.System, systemId)) {
      context.Step(topic,
                   byHand ? "GUI " + gui->Entry.Id + " picked by hand for this flight (AIR-04)."
                          : "GUI: " + gui->Entry.Id + " (" + gui->Package + "), named by the fit.");
      return {GuiFromEntry(*gui, requested), gui};
    }
    context.Step(topic, "GUI " + gui->Entry.Id + " belongs to the " + gui->Entry.System +
                            " system, not " + systemName + "; ignored (ADR-014 §2.2).");
    if (!requested) requested = candidate;
  }
  // Resolve passes no airline for an alternate without a template, which then goes straight to the
  // default layout.
  if (airline) {
    if (auto gui = registries_.AirlineGuiFor(*airline, systemId)) {
      // The lookup hands back a copy; the result must point into the registries.
      const auto* held = registries_.Guis.Find(gui->Entry.Id);
      context.Step(topic, "GUI: " + gui->Entry.Id + " (" + gui->Package +
                              "), the airline's layout for " + systemName + ".");
      return {GuiFromEntry(*gui, requested), held};
    }
  }
  context.Step(topic,
               "GUI: " + systemName + "'s default layout, with the airline's branding (SYS-04).");
  return system.DefaultGui(requested);
}

ResolvedSeatMap Resolver::ResolveSeatMap(const std::optional<std::string>& type,
                                         Context& context) const {
  const std::vector<std::string> defaults(SeatMapEntry::DefaultClasses.begin(),
                                          SeatMapEntry::DefaultClasses.end());
  const auto seatMap = registries_.SeatMapFor(type);
  if (!seatMap) {
    context.Step("seat map", !type ? "No aircraft type, so no seat map yet."
                                   : "No seat map for " + *type +
                                         ": seats type their seat number, in Business or Economy "
                                         "(ADR-020).");
    // The type is still reported, along with the default classes, so the seat map is usable
    // without an entry.
    return {std::nullopt, type, defaults, std::nullopt, std::nullopt};
  }
  const SeatMapEntry& entry = seatMap->Entry;
  std::vector<std::string> classes =
      HasItems(entry.Classes) ? std::vector<std::string>(*entry.Classes) : defaults;
  std::optional<std::vector<SeatMapDeck>> decks;
  // An empty deck list counts as none: seats are typed and Decks stays absent, but the entry's id,
  // classes and package are still reported.
  if (entry.Decks && !entry.Decks->empty()) {
    context.Step("seat map", "Seat map " + entry.Id + " for " + type.value_or("") + ", from " +
                                 seatMap->Package + ".");
    decks.emplace();
    for (const auto& deck : *entry.Decks) decks->push_back(ReportDeck(deck));
  } else {
    context.Step("seat map", type.value_or("") + " takes a typed seat number, in " +
                                 Join(classes, ", ") + " (" + entry.Id + ", ADR-020).");
  }
  return {entry.Id, type, std::move(classes), std::move(decks), seatMap->Package};
}

Resolution Resolver::Resolve(const ResolutionRequest& request) const {
  Resolution result;
  result.Overrides = request.Overrides.value_or(ResolutionOverrides{});
  // Refers to the copy in the result, so the stages below read an empty set when the request has
  // none.
  const ResolutionOverrides& overrides = result.Overrides;
  Context context;

  // Airline.
  std::optional<Airline> airline;
  // A hand pick replaces the plan's code altogether. If it isn't found, the flight goes generic
  // without trying the plan, and no AirlineChoice is set.
  if (overrides.AirlineIcao) {
    airline = registries_.FindAirline(*overrides.AirlineIcao);
    if (!airline) {
      context.Step("airline", "Airline " + *overrides.AirlineIcao +
                                  " was picked by hand but isn't in the registry; using the "
                                  "generic fit.");
    } else {
      context.Step("airline", Describe(*airline) + " was picked by hand (AIR-01), from " +
                                  airline->Package + ".");
    }
  } else if (IsBlank(request.AirlineCode)) {
    context.Step("airline",
                 "The flight plan names no airline; using the generic fit. You can pick an "
                 "airline in the bridge window (AIR-01).");
  } else {
    const std::string& code = *request.AirlineCode;
    auto pick = PickAirline(code, request.AirlineChoices, context);
    airline = std::move(pick.Chosen);
    result.AirlineChoice = std::move(pick.Choice);
    if (airline) {
      context.Step("airline", Describe(*airline) + " from the flight plan, " +
                                  (airline->Entry.IsAlternate() ? "defined by" : "with data from") +
                                  " " + Join(AirlinePackages(&*airline), ", ") + ".");
    } else {
      const std::string upper = Text::ToUpperInvariant(code);
      context.Step("airline", "Airline " + code +
                                  " isn't in the core registry or any installed package; using the "
                                  "generic fit with generic branding (PKG-01).");
      context.AddMissing(Missing("airline-package", upper,
                                 "No airline package for " + upper +
                                     " is installed, so the flight uses the generic IFE."));
    }
  }
  // The airline is known but has no name, as when only the core describes it. The "*" entry stands
  // for the generic airline, so a missing name there isn't reported.
  if (airline && !airline->Entry.Name && airline->Entry.Icao != "*") {
    const std::string& icao = airline->Entry.Icao;
    context.Step("airline", "No installed package names " + icao +
                                ": the IFE has its real fits and colours from the core, without "
                                "names or logos (PKG-01).");
    context.AddMissing(Missing("airline-package", icao,
                               "Names and logos for " + icao + " come from an airline package."));
  }
  // Points into `airline`, which must not be reassigned from here on. Null means no airline was
  // found, and each later use has to allow for it.
  const AirlineEntry* entry = airline ? &airline->Entry : nullptr;

  // Aircraft type.
  const auto planType = NormalizeType(request.PlanAircraftType);
  const auto simType = NormalizeType(request.SimAircraftType);
  // The plan's type wins and the sim's fills in. Both are normalised, so the comparison below
  // reports a difference only for types that really differ.
  const std::optional<std::string> type = planType ? planType : simType;
  const std::optional<std::string> typeSource = planType  ? std::optional<std::string>("plan")
                                                : simType ? std::optional<std::string>("sim")
                                                          : std::nullopt;
  if (!type) {
    context.Step("type", "No aircraft type from the flight plan or the sim.");
  } else if (planType && simType && *planType != *simType) {
    context.Step("type", "Aircraft type " + *planType +
                             " from the flight plan; the sim aircraft "
                             "reports " +
                             *simType + " (AIR-02: the plan wins).");
  } else {
    context.Step("type", "Aircraft type " + *type + " from the " +
                             (*typeSource == "plan" ? "flight plan" : "sim aircraft") + ".");
  }

  // The airline whose fleet rules apply.
  const AirlineEntry* rulesAirline = entry;
  bool usesTemplate = false;
  // Declared outside the block because `rulesAirline` points into it and the GUI stage reads its
  // code later.
  std::optional<Airline> templateAirline;
  // A template counts only for a custom airline without fits of its own; a single fleet rule or a
  // default fit is enough to switch it off.
  if (entry != nullptr && entry->Custom && (!entry->Fleet || entry->Fleet->empty()) &&
      !entry->DefaultFit && !IsBlank(entry->TemplateAirline)) {
    templateAirline = registries_.FindAirline(*entry->TemplateAirline);
    if (!templateAirline) {
      context.Step("fit", entry->DisplayName() + " copies the fits of " + *entry->TemplateAirline +
                              ", which isn't installed.");
      // Null leads PickFit to the generic fit; the airline has no rules of its own to use.
      rulesAirline = nullptr;
    } else {
      context.Step("fit", entry->DisplayName() + " copies the fits of " +
                              templateAirline->Entry.DisplayName() + " (BR-41).");
      rulesAirline = &templateAirline->Entry;
      usesTemplate = true;
    }
  }

  // Fit.
  FitPick fit = PickFit(rulesAirline, type, context);
  // A reference into `fit`, read until the end of the method, so `fit` must not be moved from.
  const Fit& chosen = fit.Chosen;

  // Mode and notice.
  std::string mode = kSeatback;
  // Tested before the fit's "none", so a system picked by hand keeps the seatback mode even on an
  // aircraft without screens.
  if (overrides.IfeSystemId) {
    context.Step("system", "IFE system " + *overrides.IfeSystemId +
                               " picked by hand for this flight (AIR-04).");
  } else if (Is(chosen.IfeSystemId, "none")) {
    // A fit that doesn't mention streaming counts as having none and gets the generic portal.
    if (chosen.Streaming.value_or(false)) {
      mode = kPortal;
      result.Notice =
          "This aircraft has no seatback screens. Every seat shows the airline's wireless portal "
          "with the map (NO-SEAT).";
      context.Step("system",
                   "No seatback on this fit, but wireless streaming: every client shows the "
                   "wireless portal (NO-SEAT).");
    } else {
      mode = kPortalNoIfe;
      result.Notice =
          "The real aircraft has no IFE. Every seat shows the generic portal with the map. You "
          "can pick a seatback system for this flight (AIR-04).";
      context.Step("system",
                   "No IFE on this fit: every client shows the generic portal with the generic map "
                   "(NO-SEAT).");
    }
  }
  // The portal modes still resolve the generic system and its default layout, because System, Gui
  // and Presentation are filled in every mode.
  const bool seatback = mode == kSeatback;

  // IFE system.
  const SystemResult system =
      seatback ? ResolveSystem(overrides.IfeSystemId ? overrides.IfeSystemId : chosen.IfeSystemId,
                               "system", context, false)
               : ResolveSystem(std::string("generic"), "system", context, true);

  // GUI.
  std::optional<std::string> guiAirline;
  if (entry != nullptr) {
    // An alternate shares its ICAO code with the regular airline, so looking up a GUI by that code
    // could give it the other airline's layout. It uses the code of its template, if it copies
    // one, or none.
    if (!entry->IsAlternate()) {
      guiAirline = entry->Icao;
    } else if (usesTemplate) {
      guiAirline = templateAirline->Entry.Icao;
    }
  }
  const GuiResult gui =
      seatback ? ResolveGui(overrides.GuiId, chosen.GuiId, guiAirline, system, "gui", context)
               : system.DefaultGui(std::nullopt);

  // Presentation and map product.
  result.Presentation = MergePresentation(system.Entry, gui.Entry);
  std::optional<std::string> fitMapId;
  // The fit's map goes with the fit's system. If the fit names system "abc" and map "m1" but "xyz"
  // was picked by hand, or the generic system stands in, "m1" is dropped and the merged
  // presentation names the map.
  if (chosen.IfeSystemId && SameIgnoringCase(system.Piece.Id, *chosen.IfeSystemId)) {
    fitMapId = chosen.MapProductId;
  }
  const bool mapFromFit = fitMapId.has_value();
  result.Map = ResolveMap(mapFromFit ? fitMapId : PresentationMapProduct(&result.Presentation),
                          mapFromFit, mode, entry, "map", context);
  // Writes the resolved id back, so the presentation names the same map as result.Map even if
  // another one was asked for.
  SetPresentationMapProduct(result.Presentation, result.Map.Id);

  // The airline's map changes.
  if (entry != nullptr && entry->MapOverrides) {
    context.Step("map", entry->DisplayName() + " changes the map's " +
                            DescribeMapOverrides(*entry->MapOverrides) + " (MAP-02).");
  }
  const bool hasNetwork =
      entry != nullptr && entry->Network && HasItems(entry->Network->Destinations);

  // Portal and branding.
  result.Portal = ResolvePortal(
      mode == kPortalNoIfe || entry == nullptr ? std::nullopt : entry->PedPortalId, mode, context);
  const std::optional<std::string> brandingId = entry != nullptr ? entry->BrandingId : std::nullopt;
  result.Branding = ResolveBranding(brandingId, gui.Piece.Id, context);

  // Cabin classes.
  const std::optional<MapOverrides> mapOverrides =
      entry != nullptr ? entry->MapOverrides : std::nullopt;
  if (chosen.Classes) {
    for (const auto& cabinClass : *chosen.Classes) {
      ResolvedClass resolved;
      resolved.Id = cabinClass.Id;
      resolved.Name = cabinClass.Name;
      resolved.SeatLayout = cabinClass.SeatLayout;
      // In the portal modes a class carries just its id, name and seat layout, as no class has a
      // seatback system to differ in.
      if (!seatback) {
        result.Classes.push_back(std::move(resolved));
        continue;
      }
      const std::string topic = "class " + cabinClass.Id;
      // A system picked by hand holds for the whole aircraft. Otherwise a class has its own when
      // it names one that differs from the fit's, or names one where the fit names none.
      const bool ownSystem =
          !overrides.IfeSystemId && cabinClass.IfeSystemId &&
          (!chosen.IfeSystemId || !SameIgnoringCase(*chosen.IfeSystemId, *cabinClass.IfeSystemId));
      const SystemResult classSystem =
          ownSystem ? ResolveSystem(cabinClass.IfeSystemId, topic, context, false) : system;
      const bool guiDiffers =
          !overrides.GuiId && cabinClass.GuiId &&
          (!chosen.GuiId || !SameIgnoringCase(*chosen.GuiId, *cabinClass.GuiId));
      // A class with its own system needs a new GUI search even if it names no GUI, because the
      // flight's GUI belongs to the other system. The fit's id is then offered and is passed over
      // if it doesn't suit.
      const GuiResult classGui =
          ownSystem || guiDiffers
              ? ResolveGui(overrides.GuiId, cabinClass.GuiId ? cabinClass.GuiId : chosen.GuiId,
                           guiAirline, classSystem, topic, context)
              : gui;
      // Compares what was resolved rather than what was asked for. If the flight and the class
      // name different systems that both end up as the generic one, with the same GUI, the class
      // reports no difference.
      if (SameIgnoringCase(classSystem.Piece.Id, system.Piece.Id) &&
          SameIgnoringCase(classGui.Piece.Id, gui.Piece.Id)) {
        result.Classes.push_back(std::move(resolved));
        continue;
      }
      if (!SameIgnoringCase(classSystem.Piece.Id, system.Piece.Id)) {
        resolved.System = classSystem.Piece;
      }
      resolved.Gui = classGui.Piece;
      JsonObject presentation = MergePresentation(classSystem.Entry, classGui.Entry);
      // Without its own system a class keeps the flight's map. With one, its presentation names
      // the map; the fit's map isn't considered.
      ResolvedPiece classMap = !ownSystem ? result.Map
                                          : ResolveMap(PresentationMapProduct(&presentation), false,
                                                       mode, entry, topic, context);
      SetPresentationMapProduct(presentation, classMap.Id);
      resolved.Presentation = std::move(presentation);
      // An unset Map and MapProduct mean the flight's own. The product is built first because the
      // next line moves `classMap` away.
      if (!SameIgnoringCase(classMap.Id, result.Map.Id)) {
        resolved.MapProduct = BuildMapProduct(classMap, mapOverrides, hasNetwork);
        resolved.Map = std::move(classMap);
      }
      // Takes the branding's steps and missing pieces and is thrown away, so the log isn't filled
      // with a repeat for each class.
      Context dropped;
      resolved.Branding = ResolveBranding(brandingId, classGui.Piece.Id, dropped);
      result.Classes.push_back(std::move(resolved));
    }
  }

  result.SeatMap = ResolveSeatMap(type, context);
  result.SafetyVideo =
      SafetyVideos(airline ? &*airline : nullptr, type, std::nullopt, std::nullopt, context);

  if (airline) {
    const AirlineEntry& a = airline->Entry;
    // An absent and an empty language list both become {"en"}, so clients find at least one
    // language.
    std::vector<std::string> languages = HasItems(a.Languages)
                                             ? std::vector<std::string>(*a.Languages)
                                             : std::vector<std::string>{"en"};
    result.Airline = ResolvedAirline{a.Icao,
                                     a.Iata,
                                     a.Name,
                                     std::move(languages),
                                     a.Units,
                                     a.ClockFormat,
                                     a.BoundaryView,
                                     a.Custom,
                                     a.Ceased,
                                     Registries::AirlineKey(*airline),
                                     airline->Package,
                                     a.Confidence,
                                     AirlineSources(*airline)};
  }
  result.Fit = {fit.Rule,          type,         typeSource,    chosen.IfeGeneration,
                chosen.Confidence, chosen.Notes, chosen.Source, fit.BorrowedFrom};
  result.Mode = mode;
  result.System = system.Piece;
  result.Gui = gui.Piece;
  result.MapOverrides = mapOverrides;
  // Built from result.Map with the airline's changes, the same inputs a class with a different map
  // gets apart from the map itself.
  result.MapProduct = BuildMapProduct(result.Map, mapOverrides, hasNetwork);
  result.Sections = Sections();
  // Moved out last, since stages as late as the seat map and the safety video still write to the
  // context.
  result.Log = std::move(context.Steps);
  result.Missing = std::move(context.Missing);
  return result;
}

}  // namespace aislewing::registry
