#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The notice of a completed update: the version that ran before, the version installed and
/// its release notes.
struct UpdateDone {
  std::string From;
  std::string To;
  std::optional<std::vector<std::optional<std::string>>> Notes;
};
AISLEWING_WIRE_RECORD(UpdateDone, From, To, Notes)

}  // namespace aislewing::hub
