/*
 * Keeps one flight's IFE resolution current. Package, hub and flight events, as well as a changed
 * override or airline choice, lead to Refresh, which resolves the plan, sim aircraft, overrides
 * and remembered choices against the catalog and stores the result with its text. Listeners are
 * told only when that text differs from the last. A new plan signature or a sim flight reset
 * empties the overrides before the next resolve.
 */
#include "ife/ResolutionService.hpp"

#include <exception>
#include <utility>

#include "common/Text.hpp"
#include "registry/Resolver.hpp"

namespace aislewing::ife {

namespace {

std::optional<std::string> Cleaned(const std::optional<std::string>& value) {
  if (!value || Text::IsNullOrWhiteSpace(*value)) return std::nullopt;
  return std::string(Text::Trim(*value));
}

}  // namespace

ResolutionService::ResolutionService(PackageService& packages, flight::FlightService& flight,
                                     sim::SimHub& simHub, flight::BridgeSettingsStore& settings,
                                     TextWriter writeText, Logger logger)
    : packages_(packages),
      flight_(flight),
      simHub_(simHub),
      settings_(settings),
      writeText_(std::move(writeText)),
      logger_(std::move(logger)) {}

// A token of 0 means that subscription was never made. The handlers capture this, so they must not
// stay subscribed after destruction.
ResolutionService::~ResolutionService() {
  if (packagesToken_ != 0) packages_.Changed().Unsubscribe(packagesToken_);
  if (hubToken_ != 0) simHub_.Changed().Unsubscribe(hubToken_);
  if (flightToken_ != 0) flight_.Changed().Unsubscribe(flightToken_);
  if (flightEventToken_ != 0) flight_.FlightEventRaised().Unsubscribe(flightEventToken_);
}

void ResolutionService::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // The lock is released before this point because Refresh takes the same non-recursive mutex.
  // Subscribing comes before the first resolve so that a change arriving in between still triggers
  // a refresh.
  packagesToken_ = packages_.Changed().Subscribe([this] { RefreshQuietly(); });
  hubToken_ = simHub_.Changed().Subscribe([this] { RefreshQuietly(); });
  flightToken_ = flight_.Changed().Subscribe([this] { OnFlightChanged(); });
  flightEventToken_ = flight_.FlightEventRaised().Subscribe(
      [this](const flight::FlightEvent& event) { OnFlightEvent(event); });
  Refresh();
}

// Absent fields become empty text but keep their bar, so the values can't shift: source "file",
// airline "ABC", flight "12", AAAA to BBBB and nothing else gives "file||ABC|12|AAAA|BBBB||". No
// plan gives none, which differs from every signature.
std::optional<std::string> ResolutionService::PlanSignature(
    const std::optional<sim::FlightPlan>& plan) {
  if (!plan) return std::nullopt;
  return plan->Source + "|" + plan->OfpId.value_or("") + "|" + plan->AirlineIcao.value_or("") +
         "|" + plan->FlightNumber.value_or("") + "|" + plan->Origin.Icao + "|" +
         plan->Destination.Icao + "|" + plan->AircraftIcao.value_or("") + "|" +
         plan->Registration.value_or("");
}

// The caller must hold mutex_, since overrides_ is read here. The other services are called under
// that lock too, so none of them may call back into this service from here.
std::shared_ptr<const registry::Resolution> ResolutionService::ComputeLocked() const {
  registry::ResolutionRequest request;
  if (const auto plan = flight_.Plan()) {
    request.AirlineCode = plan->AirlineIcao ? plan->AirlineIcao : plan->AirlineIata;
    request.PlanAircraftType = plan->AircraftIcao;
  }
  if (const auto source = simHub_.Current()) {
    if (const auto aircraft = source->Aircraft()) {
      request.SimAircraftType = flight::FlightService::TypeFromAtcModel(aircraft->AtcModel);
    }
  }
  request.Overrides = overrides_;
  request.AirlineChoices = settings_.Get()->AirlineChoices;
  const auto catalog = packages_.Catalog();
  const registry::Resolver resolver(catalog->Registries, packages_.Homepage());
  return std::make_shared<const registry::Resolution>(resolver.Resolve(request));
}

std::shared_ptr<const registry::Resolution> ResolutionService::Current() const {
  std::lock_guard lock(mutex_);
  if (current_) return current_;
  return ComputeLocked();
}

void ResolutionService::Refresh() {
  std::shared_ptr<const registry::Resolution> resolution;
  bool changed = false;
  {
    // Computing, writing the text and storing share one lock, so a slower refresh can't overwrite
    // a newer result with an older one. If resolving or writing throws, the previous resolution
    // and text both stay.
    std::lock_guard lock(mutex_);
    resolution = ComputeLocked();
    auto text = writeText_(*resolution);
    changed = !lastText_ || *lastText_ != text;
    current_ = resolution;
    lastText_ = std::move(text);
  }
  if (!changed) return;
  logger_.Info("IFE resolved: {Airline} {Type} → {System} / {Gui} / {Map} ({Rule}, {Mode})",
               resolution->Airline ? resolution->Airline->Icao : std::string("no airline"),
               resolution->Fit.AircraftType.value_or("?"), resolution->System.Id,
               resolution->Gui.Id, resolution->Map.Id, resolution->Fit.Rule, resolution->Mode);
  for (const auto& step : resolution->Log) {
    logger_.Debug("Resolution [{Topic}] {Message}", step.Topic, step.Message);
  }
  changed_.Raise();
}

// An exception escaping a noexcept function ends the process, so the second handler also takes
// what doesn't derive from std::exception.
void ResolutionService::RefreshQuietly() noexcept {
  try {
    Refresh();
  } catch (const std::exception& error) {
    logger_.Warn(error, "Couldn't resolve the flight's IFE");
  } catch (...) {
    logger_.Warn("Couldn't resolve the flight's IFE");
  }
}

registry::SafetyVideoResolution ResolutionService::SafetyVideos(
    std::optional<std::string> cabinClass, std::optional<std::string> language) const {
  const auto current = Current();
  const auto catalog = packages_.Catalog();
  const registry::Resolver resolver(catalog->Registries, packages_.Homepage());
  // These views point into the strings of the resolution, which the local shared pointer keeps
  // alive even if a refresh replaces the stored one meanwhile.
  std::optional<std::string_view> airline;
  if (current->Airline) airline = current->Airline->Key;
  std::optional<std::string_view> type;
  if (current->Fit.AircraftType) type = *current->Fit.AircraftType;
  return resolver.SafetyVideos(airline, type, std::move(cabinClass), std::move(language));
}

registry::ResolutionOverrides ResolutionService::Overrides() const {
  std::lock_guard lock(mutex_);
  return overrides_;
}

void ResolutionService::SetOverrides(const registry::ResolutionOverrides& overrides) {
  registry::ResolutionOverrides cleaned;
  if (const auto airline = Cleaned(overrides.AirlineIcao)) {
    cleaned.AirlineIcao = Text::ToUpperInvariant(*airline);
  }
  cleaned.IfeSystemId = Cleaned(overrides.IfeSystemId);
  cleaned.GuiId = Cleaned(overrides.GuiId);
  {
    std::lock_guard lock(mutex_);
    overrides_ = std::move(cleaned);
  }
  Refresh();
}

bool ResolutionService::ClearOverridesLocked() {
  if (overrides_.IsEmpty()) return false;
  overrides_ = {};
  return true;
}

void ResolutionService::LogCleared(std::string_view why) const {
  logger_.Info("Cleared the IFE choices for the last flight: {Why}", why);
}

void ResolutionService::OnFlightChanged() {
  try {
    auto signature = PlanSignature(flight_.Plan());
    bool cleared = false;
    {
      std::lock_guard lock(mutex_);
      // Flight changes that leave the signature alone keep the overrides. Comparing, storing and
      // clearing under one lock lets only one of two concurrent handlers act on the same new plan.
      if (signature != planSignature_) {
        planSignature_ = std::move(signature);
        cleared = ClearOverridesLocked();
      }
    }
    if (cleared) LogCleared("the flight plan changed");
  } catch (const std::exception& error) {
    logger_.Warn(error, "Couldn't follow the flight plan change");
  }
  // Outside the try block, so the resolution is renewed even when the comparison failed.
  RefreshQuietly();
}

void ResolutionService::OnFlightEvent(const flight::FlightEvent& event) {
  if (event.Kind != "flight-reset") return;
  bool cleared = false;
  {
    std::lock_guard lock(mutex_);
    // A reset empties the overrides even when the plan, and so its signature, is unchanged.
    cleared = ClearOverridesLocked();
  }
  if (cleared) LogCleared("a new sim flight started");
  RefreshQuietly();
}

std::optional<std::string> ResolutionService::ChooseAirline(std::string_view code,
                                                            std::optional<std::string> key) {
  const auto cleanCode = Text::ToUpperInvariant(Text::Trim(code));
  if (cleanCode.empty()) return std::string("No airline code.");
  // A key must name a candidate of this code in the current catalog, and the catalog's own
  // spelling is what gets stored. Forgetting skips the check, so a code the packages no longer
  // know can still be removed.
  if (key) {
    const auto catalog = packages_.Catalog();
    std::optional<std::string> found;
    for (const auto& candidate : catalog->Registries.AirlineCandidates(cleanCode)) {
      auto candidateKey = registry::Registries::AirlineKey(candidate);
      if (Text::EqualsOrdinalIgnoreCase(candidateKey, *key)) {
        found = std::move(candidateKey);
        break;
      }
    }
    if (!found) return *key + " isn't one of the airlines for " + cleanCode + ".";
    key = std::move(found);
  }

  // With ab→X and CD→Y stored, code "AB" with key Z gives ab→Z and CD→Y; without a key only CD→Y
  // remains.
  settings_.Update([&](const flight::BridgeSettings& current) {
    // The code's entry is found ignoring case; a replaced entry keeps its place and key text.
    OrderedMap<std::string, std::string> choices;
    bool placed = false;
    if (current.AirlineChoices) {
      for (const auto& [choiceCode, choiceKey] : *current.AirlineChoices) {
        if (Text::EqualsOrdinalIgnoreCase(choiceCode, cleanCode)) {
          if (key && !placed) choices.InsertOrAssign(choiceCode, *key);
          // Set even when forgetting; further entries for the code that differ only in case are
          // dropped.
          placed = true;
          continue;
        }
        choices.InsertOrAssign(choiceCode, choiceKey);
      }
    }
    if (key && !placed) choices.InsertOrAssign(cleanCode, *key);
    auto next = current;
    next.AirlineChoices = choices.empty() ? std::nullopt : std::optional(std::move(choices));
    return next;
  });
  logger_.Info("Airline code {Code} now means {Key}", cleanCode,
               key.value_or("the active airline"));
  Refresh();
  return std::nullopt;
}

}  // namespace aislewing::ife
