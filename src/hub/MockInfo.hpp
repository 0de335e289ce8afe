#pragma once

#include <string>
#include <vector>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The scripted mock flight as the bridge window shows it.
struct MockInfo {
  /// The mock aircraft's title, ", " and the mock source's display name.
  std::string Scenario;
  /// The current step's name.
  std::string Step;
  /// The names of all fourteen steps, in flying order.
  std::vector<std::string> Steps;
  /// The mock flight's announcement signal is on.
  bool Pa = false;
};
AISLEWING_WIRE_RECORD(MockInfo, Scenario, Step, Steps, Pa)

}  // namespace aislewing::hub
