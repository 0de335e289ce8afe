/*
 * Derives the ignore switches from the bridge settings and prints them.
 */
#include "flight/ProfileUse.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

// Settings that mention neither flag therefore ignore both rules, the opposite of a
// default-constructed ProfileUse.
ProfileUse ProfileUse::From(const BridgeSettings& settings) {
  return ProfileUse{settings.IgnoreCabinSigns.value_or(true),
                    settings.IgnorePowerState.value_or(true)};
}

std::ostream& operator<<(std::ostream& os, const ProfileUse& value) {
  os << "ProfileUse { IgnoreSigns = ";
  PrintField(os, value.IgnoreSigns);
  os << ", IgnorePower = ";
  PrintField(os, value.IgnorePower);
  return os << " }";
}

}  // namespace aislewing::flight
