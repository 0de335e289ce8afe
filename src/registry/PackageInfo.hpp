#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"

namespace aislewing::registry {

/// A package as the catalog saw it, loaded or not; its field list is the admin API's JSON form.
struct PackageInfo {
  std::string Id;
  std::string Type;
  std::string Name;
  /// The manifest's version as written, else "?".
  std::string Version;
  std::string Origin;
  std::string Path;
  /// "loaded", "invalid", "superseded", "incompatible", "missing-dependency" or "taken-down".
  std::string Status;
  std::optional<std::string> Homepage;
  std::optional<std::string> License;
  std::vector<std::string> Attribution;
  std::optional<std::string> DataVersion;
  std::int32_t Entries = 0;
  std::vector<std::string> Modules;
  std::vector<std::string> Problems;
  std::vector<std::string> Replaced;
  friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};
AISLEWING_JSON_FIELDS(PackageInfo, Id, Type, Name, Version, Origin, Path, Status, Homepage, License,
                      Attribution, DataVersion, Entries, Modules, Problems, Replaced)

}  // namespace aislewing::registry
