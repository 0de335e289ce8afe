#pragma once

#include <optional>
#include <string>

#include "common/JsonBind.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// One entry of the "portals" registry: a wireless portal for passengers' own devices.
struct PortalEntry {
  std::string Id;
  std::optional<std::string> ModuleId;
  std::optional<RegistryList<std::string>> Sections;
  std::optional<std::string> MapProductId;
  std::optional<RegistryList<std::string>> Orientation;
  std::optional<RegistryList<std::string>> BrandingHooks;
  std::optional<std::string> Source;
  std::optional<std::string> LastVerified;
  std::optional<std::string> Confidence;
  std::optional<std::string> Notes;
  friend bool operator==(const PortalEntry&, const PortalEntry&) = default;
};
AISLEWING_JSON_FIELDS(PortalEntry, Id, ModuleId, Sections, MapProductId, Orientation, BrandingHooks,
                      Source, LastVerified, Confidence, Notes)

}  // namespace aislewing::registry
