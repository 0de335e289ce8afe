#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "contract/WireRecord.hpp"

namespace aislewing::hub {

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
};
AISLEWING_WIRE_RECORD(RegistrySummary, Packages, Loaded, Errors, Warnings, Entries, LoadedAt,
                      AirlinePacks, Homepage)

}  // namespace aislewing::hub
