/*
 * Answers what a package may do from its type text alone: its layer, the registries it may feed
 * and whether it may provide reference data. The checks are independent of each other and keep no
 * state, so a new type has to be added to each one it concerns. An unknown type gets the lowest
 * layer and no rights.
 */
#include "registry/PackageTypes.hpp"

#include <algorithm>

namespace aislewing::registry {

namespace {

bool IsLowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

}  // namespace

// False for "local", which Layer and CanContribute do handle: it is a type of its own that no
// manifest may declare.
bool PackageTypes::IsKnown(std::string_view type) {
  return std::find(Known.begin(), Known.end(), type) != Known.end();
}

std::int32_t PackageTypes::Layer(std::string_view type) {
  if (type == "core") return 0;
  if (type == "data") return LayerStep;
  if (type == "system" || type == "section") return 2 * LayerStep;
  if (type == "airline") return 3 * LayerStep;
  if (type == "local") return 4 * LayerStep;
  return -LayerStep;
}

bool PackageTypes::CanProvideReferenceData(std::string_view type) {
  return type == "core" || type == "data";
}

bool PackageTypes::CanContribute(std::string_view type, std::string_view registry) {
  if (type == "core" || type == "data") {
    return registry != "safetyVideos" &&
           OneOf(registry, {"airlines", "systems", "guis", "maps", "portals", "aircraftProfiles",
                            "aircraftTypes", "seatMaps", "branding"});
  }
  if (type == "system") return OneOf(registry, {"systems", "guis", "maps"});
  if (type == "airline") {
    return OneOf(registry, {"airlines", "safetyVideos", "portals", "branding", "guis"});
  }
  if (type == "local") {
    return OneOf(registry, {"airlines", "systems", "guis", "maps", "safetyVideos", "portals",
                            "aircraftProfiles", "aircraftTypes", "seatMaps", "branding"});
  }
  // Reached by "section" as well as by unknown types, so a section package feeds no registry.
  return false;
}

bool PackageTypes::IsAirlineOrLocal(std::string_view type) {
  return type == "airline" || type == "local";
}

// "a.b-1" passes, while "-a", "A1" and the empty text fail; the empty test must come first because
// front() needs a character.
bool IsPackageId(std::string_view id) {
  if (id.empty() || !IsLowerOrDigit(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return IsLowerOrDigit(c) || c == '.' || c == '-'; });
}

}  // namespace aislewing::registry
