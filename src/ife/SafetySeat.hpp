#pragma once

#include <optional>
#include <string>

#include "ife/SafetyStatusBody.hpp"

namespace aislewing::ife {

/// A connected seat-back screen as the safety-video programme sees it.
struct SafetySeat {
  /// As the seat gave it.
  std::optional<std::string> CabinClass;
  std::optional<std::string> Language;
  /// The seat's last report on the programme.
  std::optional<SafetyStatusBody> Report;

  friend bool operator==(const SafetySeat&, const SafetySeat&) = default;
};

}  // namespace aislewing::ife
