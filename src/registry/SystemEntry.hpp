#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "registry/Boxed.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// How an IFE system's screens behave; passed through to the screens unchanged.
struct SystemProfile {
  std::string Skin;
  std::string Display;
  std::int32_t AnimMs = 0;
  std::optional<std::string> Boot;
  double BootSeconds = 0;
  std::string AfterSafety;
  friend bool operator==(const SystemProfile&, const SystemProfile&) = default;
};
AISLEWING_JSON_FIELDS(SystemProfile, Skin, Display, AnimMs, Boot, BootSeconds, AfterSafety)

/// One entry of the "systems" registry: an IFE system.
struct SystemEntry {
  std::string Id;
  std::string Vendor;
  std::string Name;
  Boxed<RegistryList<std::string>> Covers;
  Boxed<SystemProfile> Profile;
  Boxed<JsonObject> Presentation;
  Boxed<std::string> Source;
  Boxed<std::string> LastVerified;
  Boxed<std::string> Confidence;
  Boxed<std::string> Notes;
  friend bool operator==(const SystemEntry&, const SystemEntry&) = default;
};
AISLEWING_JSON_FIELDS(SystemEntry, Id, Vendor, Name, Covers, Profile, Presentation, Source,
                      LastVerified, Confidence, Notes)

}  // namespace aislewing::registry
