#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// One safety video, from the registry's safety-video candidate.
struct SafetyVideoBody {
  /// Identifier of the registry's safety-video entry.
  std::string Id;
  /// The video host, such as "youtube".
  std::string Provider;
  /// The host's identifier of the video.
  std::string VideoId;
  /// Language spoken in the video.
  std::string Language;
  /// Caption language to switch on; none when the video's own language serves.
  std::optional<std::string> Captions;
  std::optional<double> StartS;
  std::optional<double> EndS;
  std::optional<double> DurationS;
  /// Title as the last availability check found it.
  std::optional<std::string> Title;
};
AISLEWING_WIRE_RECORD(SafetyVideoBody, Id, Provider, VideoId, Language, Captions, StartS, EndS,
                      DurationS, Title)

}  // namespace aislewing::ife
