#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "common/JsonBind.hpp"
#include "registry/Sourced.hpp"

namespace aislewing::registry {

/// One problem found while loading packages or checking the registries.
struct CatalogIssue {
  /// "error" or "warning".
  std::string Severity;
  std::optional<std::string> Package;
  /// A manifest or registry file name, or a path as the manifest lists it.
  std::optional<std::string> File;
  std::string Message;

  /// The load-log line: "warning: [p1] x.json: Bad entry."
  std::string ToString() const;

  /// An issue about a registered entry, naming its package and file.
  template <typename T>
  static CatalogIssue ErrorAt(const Sourced<T>& origin, std::string message) {
    return {"error", origin.Package, origin.File, std::move(message)};
  }
  template <typename T>
  static CatalogIssue WarningAt(const Sourced<T>& origin, std::string message) {
    return {"warning", origin.Package, origin.File, std::move(message)};
  }

  friend bool operator==(const CatalogIssue&, const CatalogIssue&) = default;
  friend std::ostream& operator<<(std::ostream& os, const CatalogIssue& value);
};
AISLEWING_JSON_FIELDS(CatalogIssue, Severity, Package, File, Message)

}  // namespace aislewing::registry
