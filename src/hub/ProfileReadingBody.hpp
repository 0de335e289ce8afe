#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The live reading of one of the profile's sign, power and IFE-switch rules.
struct ProfileReadingBody {
  /// "seatbelt", "noSmoking", "power" or "ifeSwitch".
  std::string Role;
  /// The rule's variable.
  std::string Variable;
  /// The value in the latest sample; none without a sample or without a (finite) value.
  std::optional<double> Value;
  /// The rule's verdict; none when it cannot tell.
  std::optional<bool> On;
};
AISLEWING_WIRE_RECORD(ProfileReadingBody, Role, Variable, Value, On)

}  // namespace aislewing::hub
