#pragma once

#include <optional>
#include <string>

#include "common/OrderedMap.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// One variable that the aircraft profile reads.
struct ProfileVariableBody {
  /// The variable's name as the profile gives it.
  std::string Name;
  /// "seatbelt", "noSmoking", "power", "ifeSwitch", "door", "label" or "watch".
  std::string Role;
  /// The profile's note on a watched variable; none for the other roles.
  std::optional<std::string> Note;
  /// Value text to meaning, in the profile's order; none for a watch or a rule without a map.
  std::optional<OrderedMap<std::string, std::string>> ValueMap;
};
AISLEWING_WIRE_RECORD(ProfileVariableBody, Name, Role, Note, ValueMap)

}  // namespace aislewing::hub
