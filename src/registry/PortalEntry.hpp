/*
 * Holds one portal record as plain data, with its JSON field list declared beside it.
 */
#pragma once

#include <optional>
#include <string>

#include "common/JsonBind.hpp"
#include "registry/Boxed.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// One entry of the "portals" registry: a wireless portal for passengers' own devices.
struct PortalEntry {
  std::string Id;
  // ModuleId and MapProductId are plain texts here; nothing in this type checks that they lead to
  // an existing entry.
  Boxed<std::string> ModuleId;
  Boxed<RegistryList<std::string>> Sections;
  Boxed<std::string> MapProductId;
  Boxed<RegistryList<std::string>> Orientation;
  Boxed<RegistryList<std::string>> BrandingHooks;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;
  friend bool operator==(const PortalEntry&, const PortalEntry&) = default;
};
// The list is kept by hand: a new field must be named here too, while the defaulted operator==
// covers it by itself.
AISLEWING_JSON_FIELDS(PortalEntry, Id, ModuleId, Sections, MapProductId, Orientation, BrandingHooks,
                      Source, LastVerified, Confidence, Notes)

}  // namespace aislewing::registry
