#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace aislewing::flight {

/// The cabin signals as seats see them: the debounced signs, where they come from and the active
/// and stuck announcement sources ("aislewing", "sayintentions", "cabby", in that order).
struct CabinSignalsSnapshot {
  std::optional<bool> Seatbelt;
  std::optional<bool> NoSmoking;
  /// A description of the profile the signs are read through.
  std::optional<std::string> SignSource;
  std::vector<std::string> PaSources;
  std::vector<std::string> PaStuck;

  friend bool operator==(const CabinSignalsSnapshot&, const CabinSignalsSnapshot&) = default;
  friend std::ostream& operator<<(std::ostream& os, const CabinSignalsSnapshot& value);
};

}  // namespace aislewing::flight
