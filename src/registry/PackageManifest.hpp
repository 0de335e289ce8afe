#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/JsonBind.hpp"
#include "common/OrderedMap.hpp"
#include "registry/RegistryList.hpp"

namespace aislewing::registry {

/// The bridge versions a package works with: from `Min` (inclusive) to `Below` (exclusive).
struct CoreRange {
  std::optional<std::string> Min;
  std::optional<std::string> Below;
  friend bool operator==(const CoreRange&, const CoreRange&) = default;
};
AISLEWING_JSON_FIELDS(CoreRange, Min, Below)

struct PackageDependency {
  std::optional<std::string> Id;
  std::optional<std::string> MinVersion;
  friend bool operator==(const PackageDependency&, const PackageDependency&) = default;
};
AISLEWING_JSON_FIELDS(PackageDependency, Id, MinVersion)

/// A client module a package provides.
struct PackageModule {
  std::optional<std::string> Id;
  std::optional<std::string> Kind;
  std::optional<std::string> Name;
  friend bool operator==(const PackageModule&, const PackageModule&) = default;
};
AISLEWING_JSON_FIELDS(PackageModule, Id, Kind, Name)

/// A whole package (no `Entry`) or one entry withdrawn by a data pack.
struct Takedown {
  std::optional<std::string> Package;
  std::optional<std::string> Registry;
  std::optional<std::string> Entry;
  std::optional<std::string> Reason;
  friend bool operator==(const Takedown&, const Takedown&) = default;
};
AISLEWING_JSON_FIELDS(Takedown, Package, Registry, Entry, Reason)

/// The manifest "aislewing-package.json" of a package. Texts stay as written.
struct PackageManifest {
  /// The manifest's file name inside a package folder or zip.
  static constexpr std::string_view FileName = "aislewing-package.json";

  std::int32_t SchemaVersion = 0;
  std::optional<std::string> Id;
  std::optional<std::string> Type;
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  std::optional<std::string> Description;
  std::optional<CoreRange> Core;
  std::optional<RegistryList<PackageDependency>> Dependencies;
  std::optional<std::string> License;
  std::optional<RegistryList<std::string>> Attribution;
  std::optional<std::string> Homepage;
  std::optional<RegistryList<std::string>> Registries;
  std::optional<RegistryList<PackageModule>> Modules;
  std::optional<RegistryList<Takedown>> Takedowns;
  /// Kind to path, in the order written.
  std::optional<OrderedMap<std::string, std::string>> ReferenceData;

  /// Reads a manifest's text (a UTF-8 byte-order mark dropped, invalid UTF-8 replaced, comments
  /// and trailing commas allowed); none for the JSON null. Throws JsonError.
  static std::optional<PackageManifest> Parse(std::string_view text);

  friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};
AISLEWING_JSON_FIELDS(PackageManifest, SchemaVersion, Id, Type, Name, Version, Description, Core,
                      Dependencies, License, Attribution, Homepage, Registries, Modules, Takedowns,
                      ReferenceData)

}  // namespace aislewing::registry
