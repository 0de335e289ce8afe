#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Log.hpp"
#include "flight/CabinState.hpp"
#include "flight/Debounced.hpp"
#include "flight/PaSource.hpp"
#include "flight/PaSourceSettings.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// Turns each sample's raw cabin readings into the steady signals seats show: the seat-belt and
/// no-smoking signs (0.5 s debounce each way) and the public-address sources "aislewing",
/// "sayintentions" and "cabby", each debounced by its minimum on-time and 1.5 s off, and ignored
/// while stuck. Times are monotonic seconds chosen by the caller.
///
/// Threading: not thread-safe; the flight service calls everything under its own lock.
class CabinSignals {
 public:
  static constexpr double SignDelaySeconds = 0.5;
  static constexpr const char* AislewingPaLVar = "L:AISLEWING_PA_ACTIVE";
  static constexpr const char* CabbyPaLVar = "L:CABBY_ANNOUNCEMENT_IN_PROGRESS";

  /// For intercoms 1 to 3 the SayIntentions position and receiving L-variables.
  static const std::array<std::pair<std::string, std::string>, 3>& IntercomPairs();
  /// Some intercom is on the cabin position (3, within 0.01) and receiving (above 0.5).
  static bool SayIntentionsOn(const sim::LVarMap& lvars);

  /// Without a logger nothing is logged.
  explicit CabinSignals(std::optional<Logger> logger = std::nullopt);

  /// Feeds one sample's cabin and L-variables; a source switched off in `sources` reads off.
  /// True when a debounced sign or the set of active sources changed.
  bool Update(const CabinState& cabin, const sim::LVarMap& lvars, const PaSourceSettings& sources,
              double nowSeconds);
  /// Clears both signs and every source; an ongoing announcement ends without a log line.
  void Reset();

  std::optional<bool> Seatbelt() const { return seatbeltSign_.Value(); }
  std::optional<bool> NoSmoking() const { return noSmokingSign_.Value(); }
  bool PaActive() const;
  /// Names of the active sources in source order.
  std::vector<std::string> PaSourcesActive() const;
  /// Names of the stuck sources in source order.
  std::vector<std::string> PaStuck() const;

 private:
  std::string ActiveNames() const;
  void OnPaChange(bool wasRunning, double nowSeconds);

  std::optional<Logger> logger_;
  Debounced seatbeltSign_{SignDelaySeconds, SignDelaySeconds};
  Debounced noSmokingSign_{SignDelaySeconds, SignDelaySeconds};
  std::array<PaSource, 3> sources_;
  /// Sources heard during the current announcement, in the order they became active.
  std::vector<std::string> paHeard_;
  double paStart_ = 0;
};

}  // namespace aislewing::flight
