#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/JsonBind.hpp"

namespace aislewing::ife {

/// Counts of the content catalog's last load; all 0 (and LoadedAt the year-1 zero time) before
/// the first load.
struct RegistrySummary {
  /// Packages the last load found, loaded or not.
  std::int32_t Packages = 0;
  /// Of them, those whose status is "loaded".
  std::int32_t Loaded = 0;
  /// Load and cross-reference issues of severity "error".
  std::int32_t Errors = 0;
  /// The same of severity "warning".
  std::int32_t Warnings = 0;
  /// Entries of the merged registries.
  std::int32_t Entries = 0;
  /// UTC.
  DateTimeOffset LoadedAt;
  /// Loaded packages of type "airline".
  std::int32_t AirlinePacks = 0;
  /// The configured packages homepage; none when not configured.
  std::optional<std::string> Homepage;

  friend bool operator==(const RegistrySummary&, const RegistrySummary&) = default;
};
AISLEWING_JSON_FIELDS(RegistrySummary, Packages, Loaded, Errors, Warnings, Entries, LoadedAt,
                      AirlinePacks, Homepage)

std::ostream& operator<<(std::ostream& os, const RegistrySummary& value);

}  // namespace aislewing::ife
