#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "registry/CatalogIssue.hpp"
#include "registry/TimeZoneBoundaries.hpp"
#include "registry/TzDatabase.hpp"
#include "registry/ZoneOffset.hpp"

namespace aislewing::registry {

struct Registries;

/// The time-zone boundaries joined with the tz database: which zone a point is in, that zone's
/// offset and abbreviation at a moment, and, for an airport whose flight plan states an offset,
/// the nearby zone that agrees with it. Several independent instances may exist.
///
/// Threading: immutable once opened; every member may be called from any thread at once.
class TimeZoneData {
 public:
  /// The reference-data kinds a package manifest may name (compared exactly).
  static constexpr std::array<std::string_view, 3> ReferenceDataKinds{"timeZoneBoundaries", "tzdb",
                                                                      "airports"};

  TimeZoneData(TimeZoneBoundaries boundaries, TzDatabase database);

  /// The time-zone data of the registries' "timeZoneBoundaries" and "tzdb" reference data; none
  /// when either is missing or can't be read. Problems are appended to `issues`.
  static std::optional<TimeZoneData> Load(const Registries& registries,
                                          std::vector<CatalogIssue>& issues);

  /// Reads the boundary file and the tz bundle file; both are closed before this returns.
  /// Failures of either read pass to the caller.
  static TimeZoneData Open(const std::filesystem::path& boundaryPath,
                           const std::filesystem::path& tzdbPath);

  const TimeZoneBoundaries& Boundaries() const { return *boundaries_; }
  const std::string& TzdbVersion() const { return database_->Version(); }

  /// The zone's offset at the instant the moment names; none for no zone or a zone the database
  /// doesn't have.
  std::optional<ZoneOffset> Offset(std::optional<std::string_view> zone,
                                   const DateTimeOffset& moment) const;
  /// The zone at the point with its offset; when `expectedOffsetMinutes` is given and the zone
  /// there disagrees, the first zone within `radiusKm` (nearest first) whose offset agrees, else
  /// the zone at the point (or none).
  std::optional<ZoneOffset> ZoneFor(double latitudeDeg, double longitudeDeg,
                                    const DateTimeOffset& moment,
                                    std::optional<std::int32_t> expectedOffsetMinutes,
                                    double radiusKm) const;
  /// Boundary zone names the tz database doesn't know, in boundary order.
  std::vector<std::string> MissingZones() const;

  /// The abbreviation to show for an interval name: none when it is empty, starts with '+' or '-',
  /// or holds a decimal digit anywhere (numeric names such as "+03" or "GMT+1").
  static std::optional<std::string> AbbreviationOf(std::string_view name);

 private:
  std::shared_ptr<const TimeZoneBoundaries> boundaries_;
  std::shared_ptr<const TzDatabase> database_;
};

}  // namespace aislewing::registry
