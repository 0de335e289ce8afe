/*
 * Debounces the cabin signs and the announcement sources, and logs when an announcement starts and
 * ends. Update compares the signs and active sources before and after feeding a sample, and calls
 * OnPaChange when the set of sources differs. OnPaChange treats overlapping sources as one
 * announcement, collecting their names in paHeard_ and its start in paStart_ until no source is
 * active.
 */
#include "flight/CabinSignals.hpp"

#include <algorithm>
#include <cmath>

namespace aislewing::flight {

namespace {

// A variable missing from the sample counts as not above the threshold.
bool LVarAbove(const sim::LVarMap& lvars, const std::string& name, double threshold) {
  const double* value = lvars.Find(name);
  return value != nullptr && *value > threshold;
}

std::string Join(const std::vector<std::string>& names, std::string_view separator) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += separator;
    joined += name;
  }
  return joined;
}

}  // namespace

const std::array<std::pair<std::string, std::string>, 3>& CabinSignals::IntercomPairs() {
  static const std::array<std::pair<std::string, std::string>, 3> pairs{{
      {"L:SIAI_INTERCOM1_POSITION", "L:SIAI_INTERCOM1_RECEIVING"},
      {"L:SIAI_INTERCOM2_POSITION", "L:SIAI_INTERCOM2_RECEIVING"},
      {"L:SIAI_INTERCOM3_POSITION", "L:SIAI_INTERCOM3_RECEIVING"},
  }};
  return pairs;
}

bool CabinSignals::SayIntentionsOn(const sim::LVarMap& lvars) {
  for (const auto& [position, receiving] : IntercomPairs()) {
    const double* at = lvars.Find(position);
    // Both conditions must hold for the same intercom. The tolerance allows for inexact doubles:
    // 2.995 counts as position 3, 2.98 does not.
    if (at != nullptr && std::fabs(*at - 3) <= 0.01 && LVarAbove(lvars, receiving, 0.5)) {
      return true;
    }
  }
  return false;
}

CabinSignals::CabinSignals(std::optional<Logger> logger)
    : logger_(std::move(logger)),
      sources_{PaSource("aislewing", 0.5), PaSource("sayintentions", 2.0), PaSource("cabby", 0.5)} {
}

bool CabinSignals::Update(const CabinState& cabin, const sim::LVarMap& lvars,
                          const PaSourceSettings& sources, double nowSeconds) {
  // These copies must be taken before the updates below, since the return value rests on comparing
  // them with the new state.
  const auto seatbeltBefore = seatbeltSign_.Value();
  const auto noSmokingBefore = noSmokingSign_.Value();
  const auto activeBefore = ActiveNames();

  seatbeltSign_.Update(cabin.Seatbelt, nowSeconds);
  noSmokingSign_.Update(cabin.NoSmoking, nowSeconds);

  // The order must match sources_ in the constructor, because the loop below pairs the two by
  // index. A source switched off still gets its update, with false, so an active one can run out.
  const bool raw[] = {
      sources.Aislewing && LVarAbove(lvars, AislewingPaLVar, 0.5),
      sources.SayIntentions && SayIntentionsOn(lvars),
      sources.Cabby && LVarAbove(lvars, CabbyPaLVar, 0.5),
  };
  const Logger* logger = logger_ ? &*logger_ : nullptr;
  for (std::size_t i = 0; i < sources_.size(); ++i) sources_[i].Update(raw[i], nowSeconds, logger);

  const auto activeAfter = ActiveNames();
  if (activeAfter != activeBefore) OnPaChange(!activeBefore.empty(), nowSeconds);
  return seatbeltSign_.Value() != seatbeltBefore || noSmokingSign_.Value() != noSmokingBefore ||
         activeAfter != activeBefore;
}

void CabinSignals::Reset() {
  seatbeltSign_.Clear();
  noSmokingSign_.Clear();
  for (auto& source : sources_) source.Reset();
  // Keeps old names out of the next announcement's end line. paStart_ needs no reset, as the next
  // start overwrites it.
  paHeard_.clear();
}

bool CabinSignals::PaActive() const {
  return std::any_of(sources_.begin(), sources_.end(),
                     [](const PaSource& source) { return source.Active(); });
}

std::vector<std::string> CabinSignals::PaSourcesActive() const {
  std::vector<std::string> names;
  for (const auto& source : sources_) {
    if (source.Active()) names.push_back(source.Name());
  }
  return names;
}

std::vector<std::string> CabinSignals::PaStuck() const {
  std::vector<std::string> names;
  for (const auto& source : sources_) {
    if (source.Stuck()) names.push_back(source.Name());
  }
  return names;
}

std::string CabinSignals::ActiveNames() const {
  return Join(PaSourcesActive(), ",");
}

void CabinSignals::OnPaChange(bool wasRunning, double nowSeconds) {
  const auto active = PaSourcesActive();
  for (const auto& name : active) {
    if (std::find(paHeard_.begin(), paHeard_.end(), name) == paHeard_.end()) {
      paHeard_.push_back(name);
    }
  }
  if (!wasRunning) {
    paStart_ = nowSeconds;
    if (logger_) logger_->Info("PA started: {Sources}", Join(active, ", "));
    return;
  }
  // While another source is still active the announcement goes on. If "aislewing" starts at 10 s,
  // "cabby" joins at 14 s and both are off at 20 s, the log shows one start and one end after 10.0
  // s naming both.
  if (!active.empty()) return;
  if (logger_) {
    logger_->Info("PA ended after {Seconds:F1} s: {Sources}", nowSeconds - paStart_,
                  Join(paHeard_, ", "));
  }
  paHeard_.clear();
}

}  // namespace aislewing::flight
