#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/Event.hpp"
#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightEvent.hpp"
#include "flight/FlightService.hpp"
#include "ife/PackageService.hpp"
#include "registry/Resolution.hpp"
#include "registry/ResolutionOverrides.hpp"
#include "registry/ResolutionRequest.hpp"
#include "registry/SafetyVideoResolution.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::ife {

/// The resolved IFE of the current flight (airline, fit, system, GUI, map, branding), the
/// overrides chosen by hand for this flight, and the remembered meaning of ambiguous airline codes.
///
/// Threading: every member may be called from any thread; handlers run on the threads that raise
/// the package, hub and flight events. `mutex_` (not recursive) guards the stored resolution, its
/// text, the overrides and the plan signature; compute and store happen under it so the stored
/// pair stays consistent. Log lines and Changed come after it is released.
class ResolutionService {
 public:
  /// Writes a resolution as its report's JSON text; two texts are compared to see a change.
  using TextWriter = std::function<std::string(const registry::Resolution&)>;

  /// Everything given must outlive the service.
  ResolutionService(PackageService& packages, flight::FlightService& flight, sim::SimHub& simHub,
                    flight::BridgeSettingsStore& settings, TextWriter writeText,
                    Logger logger = Logger("Aislewing.Ife.ResolutionService"));
  ~ResolutionService();
  ResolutionService(const ResolutionService&) = delete;
  ResolutionService& operator=(const ResolutionService&) = delete;

  /// Subscribes to the package, hub and flight events and resolves once. Once.
  void Start();
  /// The stored resolution; before the first refresh one computed now and not stored. Throws
  /// the package service's error before its first load.
  std::shared_ptr<const registry::Resolution> Current() const;
  /// Resolves again; stores the result and, when its text changed, logs it and raises Changed.
  void Refresh();
  registry::SafetyVideoResolution SafetyVideos(std::optional<std::string> cabinClass,
                                               std::optional<std::string> language) const;
  registry::ResolutionOverrides Overrides() const;
  /// Stores the overrides cleaned (blank: none; trimmed; the airline upper-cased), then refreshes.
  void SetOverrides(const registry::ResolutionOverrides& overrides);
  /// Remembers (or with no key forgets) which airline a code means; the error to show, or none.
  /// A settings file that can't be written is thrown.
  std::optional<std::string> ChooseAirline(std::string_view code, std::optional<std::string> key);

  /// The plan's identity for "the flight changed": its source, OFP id, airline, flight number,
  /// airports, type and registration joined with "|".
  static std::optional<std::string> PlanSignature(const std::optional<sim::FlightPlan>& plan);

  /// Raised after a refresh whose text differs from the stored one.
  Event<>& Changed() { return changed_; }

 private:
  std::shared_ptr<const registry::Resolution> ComputeLocked() const;
  void OnFlightChanged();
  void OnFlightEvent(const flight::FlightEvent& event);
  /// Empties the overrides under the lock; whether there were any.
  bool ClearOverridesLocked();
  void LogCleared(std::string_view why) const;
  /// Refresh for event handlers: a failure is logged, never thrown into the raiser.
  void RefreshQuietly() noexcept;

  PackageService& packages_;
  flight::FlightService& flight_;
  sim::SimHub& simHub_;
  flight::BridgeSettingsStore& settings_;
  const TextWriter writeText_;
  Logger logger_;

  mutable std::mutex mutex_;
  std::shared_ptr<const registry::Resolution> current_;
  std::optional<std::string> lastText_;
  registry::ResolutionOverrides overrides_;
  std::optional<std::string> planSignature_;
  bool started_ = false;

  Event<> changed_;
  Event<>::Token packagesToken_ = 0;
  Event<>::Token hubToken_ = 0;
  Event<>::Token flightToken_ = 0;
  Event<const flight::FlightEvent&>::Token flightEventToken_ = 0;
};

}  // namespace aislewing::ife
