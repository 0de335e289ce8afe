#pragma once

#include <cstdint>
#include <string_view>

namespace aislewing::registry {

/// The local-time interval of a zone in force at an instant. `Name` views into the zone that
/// answered and lives as long as it.
struct ZoneInterval {
  /// Wall offset from UTC (standard offset plus daylight saving), in seconds east of Greenwich.
  std::int32_t OffsetSeconds = 0;
  bool IsDst = false;
  /// The abbreviation text of the interval, such as "CET", "EDT" or "+03".
  std::string_view Name;

  friend bool operator==(const ZoneInterval&, const ZoneInterval&) = default;
};

}  // namespace aislewing::registry
