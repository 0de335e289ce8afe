#pragma once

#include <optional>
#include <string>

#include "common/JsonBind.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// One entry of the "safetyVideos" registry: an airline's safety video.
struct SafetyVideoEntry {
  std::string Id;
  std::string Airline;
  std::optional<RegistryList<std::string>> AircraftTypes;
  std::optional<std::string> CabinClass;
  std::string Language;
  std::string Provider;
  std::string VideoId;
  std::optional<double> StartSeconds;
  std::optional<double> EndSeconds;
  bool Embeddable = false;
  std::optional<RegistryList<std::string>> Captions;
  std::optional<double> DurationSeconds;
  std::optional<bool> AdsObserved;
  std::optional<std::string> Source;
  std::optional<std::string> LastVerified;
  std::optional<std::string> Confidence;
  std::optional<std::string> Notes;
  friend bool operator==(const SafetyVideoEntry&, const SafetyVideoEntry&) = default;
};
AISLEWING_JSON_FIELDS(SafetyVideoEntry, Id, Airline, AircraftTypes, CabinClass, Language, Provider,
                      VideoId, StartSeconds, EndSeconds, Embeddable, Captions, DurationSeconds,
                      AdsObserved, Source, LastVerified, Confidence, Notes)

}  // namespace aislewing::registry
