#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace aislewing::flight {

/// The cabin as read through the aircraft profile from one sample; each reading may be unknown.
struct CabinState {
  std::optional<std::string> ProfileId;
  std::optional<bool> Powered;
  std::optional<bool> MainDoorsOpen;
  std::optional<bool> Seatbelt;
  std::optional<bool> NoSmoking;

  friend bool operator==(const CabinState&, const CabinState&) = default;
  friend std::ostream& operator<<(std::ostream& os, const CabinState& value);
};

}  // namespace aislewing::flight
