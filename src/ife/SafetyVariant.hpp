#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"
#include "ife/SafetyVideoBody.hpp"

namespace aislewing::ife {

/// The safety video for one cabin class and language.
struct SafetyVariant {
  /// As the seats reported it; none in the default variant.
  std::optional<std::string> CabinClass;
  std::string Language;
  /// None when no playable video was found: the crew demonstrates instead.
  std::optional<SafetyVideoBody> Video;
};
AISLEWING_WIRE_RECORD(SafetyVariant, CabinClass, Language, Video)

}  // namespace aislewing::ife
