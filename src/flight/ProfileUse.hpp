#pragma once

#include <iosfwd>

#include "flight/BridgeSettings.hpp"

namespace aislewing::flight {

/// Which of the aircraft profile's rules the flight service leaves unused. The default ignores
/// nothing.
struct ProfileUse {
  bool IgnoreSigns = false;
  bool IgnorePower = false;

  /// The settings' `IgnoreCabinSigns` and `IgnorePowerState`, each true when absent.
  static ProfileUse From(const BridgeSettings& settings);

  friend bool operator==(const ProfileUse&, const ProfileUse&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProfileUse& value);
};

}  // namespace aislewing::flight
