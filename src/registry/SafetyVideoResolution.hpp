#pragma once

#include <optional>
#include <string>
#include <vector>

#include "registry/ResolutionRecord.hpp"

namespace aislewing::registry {

/// One playable safety video.
struct SafetyVideoCandidate {
  std::string Id;
  std::string Provider;
  std::string VideoId;
  std::string Language;
  std::vector<std::string> Captions;
  /// "airline+type+class+language", "airline+type", "airline+language", "airline+captions" or
  /// "airline".
  std::string Rule;
  std::string Package;
  std::optional<double> StartSeconds;
  std::optional<double> EndSeconds;
  std::optional<double> DurationSeconds;
};
AISLEWING_RESOLUTION_RECORD(SafetyVideoCandidate, Id, Provider, VideoId, Language, Captions, Rule,
                            Package, StartSeconds, EndSeconds, DurationSeconds)

/// The safety videos chosen for an airline, aircraft type, cabin class and language, best first.
struct SafetyVideoResolution {
  std::optional<std::string> Language;
  std::optional<std::string> CabinClass;
  std::vector<SafetyVideoCandidate> Candidates;
  /// Always "crew-demo": the screen after the candidates, or instead of them.
  std::string Fallback = "crew-demo";
};
AISLEWING_RESOLUTION_RECORD(SafetyVideoResolution, Language, CabinClass, Candidates, Fallback)

}  // namespace aislewing::registry
