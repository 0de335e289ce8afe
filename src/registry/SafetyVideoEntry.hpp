/*
 * Holds a safety video as plain data: which airline, aircraft types and cabin class it is for,
 * where it plays from, and how its details were verified.
 */
#pragma once

#include <optional>
#include <string>

#include "common/JsonBind.hpp"
#include "registry/Boxed.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// One entry of the "safetyVideos" registry: an airline's safety video.
struct SafetyVideoEntry {
  std::string Id;
  std::string Airline;
  // The resolver treats an absent or empty list as fitting any aircraft type.
  Boxed<RegistryList<std::string>> AircraftTypes;
  Boxed<std::string> CabinClass;
  std::string Language;
  std::string Provider;
  std::string VideoId;
  std::optional<double> StartSeconds;
  std::optional<double> EndSeconds;
  // Off by default, and the resolver skips a video that isn't embeddable.
  bool Embeddable = false;
  // Languages that can make up for speech in another one when videos are ranked.
  Boxed<RegistryList<std::string>> Captions;
  std::optional<double> DurationSeconds;
  std::optional<bool> AdsObserved;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;
  friend bool operator==(const SafetyVideoEntry&, const SafetyVideoEntry&) = default;
};
AISLEWING_JSON_FIELDS(SafetyVideoEntry, Id, Airline, AircraftTypes, CabinClass, Language, Provider,
                      VideoId, StartSeconds, EndSeconds, Embeddable, Captions, DurationSeconds,
                      AdsObserved, Source, LastVerified, Confidence, Notes)

}  // namespace aislewing::registry
