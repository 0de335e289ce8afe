#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/CoreServices.hpp"
#include "api/RouteTable.hpp"
#include "flight/BridgeSettings.hpp"
#include "hub/SettingsBody.hpp"

namespace aislewing::api {

/// GET and POST /api/admin/settings: the bridge settings with the defaults the bridge applies,
/// and their checked partial change.
struct SettingsRoutes {
  SettingsRoutes() = delete;

  /// Longest SimBrief identity after trimming, in UTF-16 code units.
  static constexpr std::size_t MaxIdentityLength = 64;
  static constexpr std::string_view IdentityMessage =
      "That doesn't look like a SimBrief username or pilot ID.";
  static constexpr std::string_view CrewDemoMessage =
      "The crew demo lasts between 1 and 15 minutes.";
  static constexpr std::string_view BootMessage = "The boot is off, short or long.";
  static constexpr std::string_view MapRateMessage = "The map setting is performance or smooth.";

  static void Map(RouteTable::Group& admin, std::shared_ptr<const CoreServices> services);

  /// The settings as GET answers them: every member but the identity filled with the value the
  /// bridge uses.
  static hub::SettingsBody Body(const flight::BridgeSettings& settings);
  /// The first check the change fails, in the fixed order identity, crew demo, boot length, map
  /// rate; none when every given member is acceptable.
  static std::optional<std::string> Check(const hub::SettingsBody& change);
  /// `current` with a checked change applied; members the change leaves out stay.
  static flight::BridgeSettings Apply(const flight::BridgeSettings& current,
                                      const hub::SettingsBody& change);
};

}  // namespace aislewing::api
