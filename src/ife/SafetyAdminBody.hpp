#pragma once

#include <optional>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"
#include "ife/SafetyBody.hpp"
#include "ife/SafetyCheckEntry.hpp"

namespace aislewing::ife {

/// The safety-video programme as the bridge window sees it, with the check of every candidate.
struct SafetyAdminBody {
  /// The programme exactly as the seats receive it.
  SafetyBody Programme;
  /// The programme's position now in seconds, rounded to 1 decimal.
  double PositionS = 0;
  std::vector<SafetyCheckEntry> Checks;
  /// A check run is in progress.
  bool Checking = false;
  /// UTC end of the latest run that checked at least one video.
  std::optional<DateTimeOffset> CheckedAt;
};
AISLEWING_WIRE_RECORD(SafetyAdminBody, Programme, PositionS, Checks, Checking, CheckedAt)

}  // namespace aislewing::ife
