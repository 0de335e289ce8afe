#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::host {

/// The install record "installing.json": which installation began, kept until the next start
/// so that start can tell whether it took effect.
struct UpdateMarker {
  /// The running version as major.minor.build when the installation began.
  std::optional<std::string> From;
  /// The offered version.
  std::optional<std::string> To;
  std::optional<std::vector<std::optional<std::string>>> Notes;
  /// When the installation began (UTC).
  DateTimeOffset At;
};
AISLEWING_WIRE_RECORD(UpdateMarker, From, To, Notes, At)

}  // namespace aislewing::host
