#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace aislewing::registry {

/// The ten registry kinds, compared exactly, in the order messages list them.
struct RegistryNames {
  RegistryNames() = delete;

  static constexpr std::array<std::string_view, 10> All{
      "airlines", "systems",          "guis",          "maps",     "safetyVideos",
      "portals",  "aircraftProfiles", "aircraftTypes", "seatMaps", "branding"};

  static bool IsKnown(std::string_view name) {
    return std::find(All.begin(), All.end(), name) != All.end();
  }
  /// The member that keys an entry: "icao" for airlines, else "id".
  static std::string_view KeyMember(std::string_view registry) {
    return registry == "airlines" ? "icao" : "id";
  }
};

}  // namespace aislewing::registry
