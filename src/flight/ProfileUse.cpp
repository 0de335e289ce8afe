#include "flight/ProfileUse.hpp"

#include <ostream>

#include "flight/detail/Records.hpp"

namespace aislewing::flight {

ProfileUse ProfileUse::From(const BridgeSettings& settings) {
  return ProfileUse{settings.IgnoreCabinSigns.value_or(true),
                    settings.IgnorePowerState.value_or(true)};
}

std::ostream& operator<<(std::ostream& os, const ProfileUse& value) {
  os << "ProfileUse { IgnoreSigns = ";
  detail::PrintField(os, value.IgnoreSigns);
  os << ", IgnorePower = ";
  detail::PrintField(os, value.IgnorePower);
  return os << " }";
}

}  // namespace aislewing::flight
