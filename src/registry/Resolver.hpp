#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.hpp"
#include "common/OrderedMap.hpp"
#include "registry/Registries.hpp"
#include "registry/Resolution.hpp"
#include "registry/ResolutionRequest.hpp"

namespace aislewing::registry {

/// Decides what one flight shows from the merged registries of the loaded packages: airline, fit,
/// mode, system, GUI, presentation, map product, portal, sections, classes, seat map, branding and
/// safety videos, with a decision log and the pieces no installed package provides. It never
/// fails for missing content: whatever is absent falls back to a generic piece.
///
/// Threading: reads only its `Registries` (which must outlive it) and builds a new context per
/// call, so any number of threads may resolve at once.
class Resolver {
 public:
  using Airline = Sourced<AirlineEntry>;

  /// The decision log of one resolution.
  struct Context {
    std::vector<ResolutionStep> Steps;
    /// In the order first added; no two with the same Kind (exact) and Id (ignoring case).
    std::vector<MissingPiece> Missing;

    void Step(std::string topic, std::string message);
    void AddMissing(MissingPiece piece);
  };

  /// A resolved GUI with the registry entry it came from (none for a system's default layout).
  struct GuiResult {
    ResolvedGui Piece;
    const Sourced<GuiEntry>* Entry = nullptr;
    friend bool operator==(const GuiResult&, const GuiResult&) = default;
  };

  /// A resolved system with the registry entry it came from (none for the built-in fallback).
  struct SystemResult {
    ResolvedSystem Piece;
    const Sourced<SystemEntry>* Entry = nullptr;

    /// The system's default layout as the GUI.
    GuiResult DefaultGui(std::optional<std::string> requestedId) const;
    friend bool operator==(const SystemResult&, const SystemResult&) = default;
  };

  /// `homepage`: where content packages can be found, copied into every missing piece.
  Resolver(const Registries& registries, std::optional<std::string> homepage);

  /// The complete resolution of one flight; never fails for content reasons.
  Resolution Resolve(const ResolutionRequest& request) const;

  /// The safety videos of an airline (code or key), aircraft type, cabin class and language,
  /// best first; the decision log of the choice is discarded.
  SafetyVideoResolution SafetyVideos(std::optional<std::string_view> airline,
                                     std::optional<std::string_view> aircraftType,
                                     std::optional<std::string> cabinClass,
                                     std::optional<std::string> language) const;

  /// The profile of a system entry without one, and of the built-in generic system.
  static const SystemProfile& DefaultProfile();
  /// Top-level branding members never merged into the values.
  static constexpr std::array<std::string_view, 9> DroppedBrandingKeys{
      "id",    "airline",         "source",       "lastVerified", "confidence",
      "notes", "systemOverrides", "guiOverrides", "$comment"};

  /// None for a blank text; else trimmed and upper-cased (invariant rules).
  static std::optional<std::string> NormalizeType(std::optional<std::string_view> type);
  /// The parts of the map product the overrides change: "view order", "optional views", "units",
  /// "POI sets", joined with ", ".
  static std::string DescribeMapOverrides(const MapOverrides& overrides);
  /// The label of an airline in messages: its name with the ICAO code (and ceased or custom) in
  /// brackets, or the code alone.
  static std::string Describe(const Airline& airline);
  static AirlineOption Option(const Airline& airline);

  /// The map product id a presentation names at "screens" > "map" > "product": none when the
  /// presentation is none, a step of that path is missing or not an object, or the product is not
  /// a string or is blank. The id is returned as written (not trimmed).
  static std::optional<std::string> PresentationMapProduct(const JsonObject* presentation);
  /// Writes the id at "screens" > "map" > "product", replacing whatever is in the way.
  static void SetPresentationMapProduct(JsonObject& presentation, const std::string& id);

  /// The package ids an airline's data comes from: for a merged regular airline the contributors
  /// by id with its own package last; otherwise its own package.
  std::vector<std::string> AirlinePackages(const Airline* airline) const;
  /// For a regular airline, which package set each merged member; empty otherwise.
  OrderedMap<std::string, std::string> AirlineSources(const Airline& airline) const;

 private:
  struct FitPick {
    Fit Chosen;
    std::string Rule;
    std::optional<std::string> BorrowedFrom;
  };
  struct AirlinePick {
    std::optional<Airline> Chosen;
    std::optional<::aislewing::registry::AirlineChoice> Choice;
  };
  struct BrandingState;

  AirlinePick PickAirline(const std::string& code,
                          const std::optional<OrderedMap<std::string, std::string>>& remembered,
                          Context& context) const;
  FitPick PickFit(const AirlineEntry* airline, const std::optional<std::string>& type,
                  Context& context) const;
  SystemResult ResolveSystem(const std::optional<std::string>& id, const std::string& topic,
                             Context& context, bool quiet) const;
  SystemResult GenericSystem(std::optional<std::string> requestedId, const std::string& topic,
                             Context& context) const;
  GuiResult ResolveGui(const std::optional<std::string>& pickedId,
                       const std::optional<std::string>& fitId,
                       const std::optional<std::string>& airline, const SystemResult& system,
                       const std::string& topic, Context& context) const;
  static ResolvedGui GuiFromEntry(const Sourced<GuiEntry>& gui,
                                  std::optional<std::string> requestedId);
  ResolvedSeatMap ResolveSeatMap(const std::optional<std::string>& type, Context& context) const;
  JsonObject MergePresentation(const Sourced<SystemEntry>* system,
                               const Sourced<GuiEntry>* gui) const;
  ResolvedPiece ResolveMap(const std::optional<std::string>& id, bool fromFit,
                           const std::string& mode, const AirlineEntry* airline,
                           const std::string& topic, Context& context) const;
  ResolvedPiece GenericMap(std::optional<std::string> requestedId, Context& context) const;
  MapProduct BuildMapProduct(const ResolvedPiece& map, const std::optional<MapOverrides>& overrides,
                             bool hasNetwork) const;
  ResolvedPiece ResolvePortal(const std::optional<std::string>& id, const std::string& mode,
                              Context& context) const;
  std::vector<ResolvedSection> Sections() const;
  ResolvedBranding ResolveBranding(const std::optional<std::string>& id,
                                   const std::optional<std::string>& gui, Context& context) const;
  SafetyVideoResolution SafetyVideos(const Airline* airline, const std::optional<std::string>& type,
                                     const std::optional<std::string>& cabinClass,
                                     const std::optional<std::string>& language,
                                     Context& context) const;
  MissingPiece Missing(std::string kind, std::string id, std::string message) const;

  const Registries& registries_;
  std::optional<std::string> homepage_;
};

}  // namespace aislewing::registry
