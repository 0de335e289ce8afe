#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"
#include "hub/PaSourcesBody.hpp"

namespace aislewing::hub {

/// The bridge settings as the bridge window edits them: the answer of GET /api/admin/settings
/// (every member but SimBriefIdentity filled) and the body of POST /api/admin/settings (a
/// partial change: an absent or null member leaves its setting as it is).
struct SettingsBody {
  /// SimBrief user name or pilot ID.
  std::optional<std::string> SimBriefIdentity;
  std::optional<PaSourcesBody> PaSources;
  /// Length of the crew safety demonstration.
  std::optional<double> CrewDemoMinutes;
  /// "off", "short" or "long".
  std::optional<std::string> BootLength;
  /// "performance" or "smooth".
  std::optional<std::string> MapRate;
  std::optional<bool> IgnoreCabinSigns;
  std::optional<bool> IgnorePowerState;
};
AISLEWING_WIRE_RECORD(SettingsBody, SimBriefIdentity, PaSources, CrewDemoMinutes, BootLength,
                      MapRate, IgnoreCabinSigns, IgnorePowerState)

}  // namespace aislewing::hub
