#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Cabin signs and public-address announcements. Without cabin signals: both signs none, no sign
/// source, Pa false and both lists empty.
struct CabinBody {
  std::optional<bool> Seatbelt;
  std::optional<bool> NoSmoking;
  /// The aircraft profile whose rules give the signs.
  std::optional<std::string> SignSource;
  /// True exactly when PaSources is not empty.
  bool Pa = false;
  /// Active announcement sources in the order "aislewing", "sayintentions", "cabby".
  std::vector<std::string> PaSources;
  /// Sources whose signal looks stuck, in the same order.
  std::vector<std::string> PaStuck;
};
AISLEWING_WIRE_RECORD(CabinBody, Seatbelt, NoSmoking, SignSource, Pa, PaSources, PaStuck)

}  // namespace aislewing::hub
