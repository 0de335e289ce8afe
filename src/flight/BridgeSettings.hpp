#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/JsonBind.hpp"
#include "common/OrderedMap.hpp"
#include "flight/PaSourceSettings.hpp"

namespace aislewing::flight {

/// The bridge's own persisted settings ("settings.json"). Every member may be absent: absent means
/// the user never set it and each reader applies its own default. A change is a copy with one
/// member replaced.
struct BridgeSettings {
  /// SimBrief user name or numeric pilot ID.
  std::optional<std::string> SimBriefIdentity;
  /// Absent: all three sources on.
  std::optional<PaSourceSettings> PaSources;
  /// Crew safety demonstration length; absent: 5 minutes.
  std::optional<double> CrewDemoMinutes;
  /// Airline code to the chosen airline's registry key; keys kept as stored.
  std::optional<OrderedMap<std::string, std::string>> AirlineChoices;
  /// "off", "short" or "long"; anything else reads as "short".
  std::optional<std::string> BootLength;
  /// See MapRates::For.
  std::optional<std::string> MapRate;
  /// HTTP port saved when the user accepted another port; the configuration's `Port` wins.
  std::optional<std::int32_t> Port;
  /// Absent: true (see ProfileUse::From).
  std::optional<bool> IgnoreCabinSigns;
  /// Absent: true (see ProfileUse::From).
  std::optional<bool> IgnorePowerState;

  friend bool operator==(const BridgeSettings&, const BridgeSettings&) = default;
  friend std::ostream& operator<<(std::ostream& os, const BridgeSettings& value);
};
AISLEWING_JSON_FIELDS(BridgeSettings, SimBriefIdentity, PaSources, CrewDemoMinutes, AirlineChoices,
                      BootLength, MapRate, Port, IgnoreCabinSigns, IgnorePowerState)

}  // namespace aislewing::flight
