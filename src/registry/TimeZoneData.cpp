/*
 * Answers which zone a point lies in and what offset that zone has at a moment, by handing the
 * zone name found in the boundary polygons to the tz database. Load takes both file entries from
 * the registries, has Open read them, then compares the two sources and reports disagreements as
 * issues. ZoneFor sends the zone at the point, and nearby candidates if needed, through Offset, so
 * a name the database lacks counts as no zone. Both sources sit behind shared pointers to const,
 * so copies of the object share one loaded set.
 */
#include "registry/TimeZoneData.hpp"

#include <algorithm>

#include "common/Text.hpp"
#include "registry/Registries.hpp"
#include "registry/detail/Civil.hpp"

namespace aislewing::registry {

TimeZoneData::TimeZoneData(TimeZoneBoundaries boundaries, TzDatabase database)
    : boundaries_(std::make_shared<const TimeZoneBoundaries>(std::move(boundaries))),
      database_(std::make_shared<const TzDatabase>(std::move(database))) {}

// A missing source or a failed read gives no data. The checks after the read only add warnings,
// and the data is still returned.
std::optional<TimeZoneData> TimeZoneData::Load(const Registries& registries,
                                               std::vector<CatalogIssue>& issues) {
  const auto* boundaries = registries.ReferenceData.Find("timeZoneBoundaries");
  const auto* tzdb = registries.ReferenceData.Find("tzdb");
  if (boundaries == nullptr || tzdb == nullptr) {
    // The issue is filed under the package of the source that is present and names the other one.
    // With both absent it has no package and names only timeZoneBoundaries.
    std::optional<std::string> package;
    if (boundaries != nullptr) package = boundaries->Package;
    if (boundaries == nullptr && tzdb != nullptr) package = tzdb->Package;
    const std::string name = boundaries != nullptr ? "tzdb" : "timeZoneBoundaries";
    issues.push_back({"warning", package, std::nullopt,
                      "No " + name +
                          " reference data is loaded; local times use the flight plan's fixed "
                          "offsets (FI-40)."});
    return std::nullopt;
  }
  std::optional<TimeZoneData> data;
  try {
    // A boundary file that can't be opened also lands in the handler below, as filesystem_error
    // derives from std::runtime_error. std::bad_alloc doesn't, and passes to the caller.
    data = Open(boundaries->Entry, tzdb->Entry);
  } catch (const std::runtime_error& failure) {
    // Unreadable files, bad data (every boundary-format and tz-bundle failure) and overflows.
    issues.push_back({"error", boundaries->Package, std::nullopt,
                      "Time-zone data can't be read (" + boundaries->File + ", " + tzdb->File +
                          "): " + failure.what()});
    return std::nullopt;
  }
  const auto missing = data->MissingZones();
  if (!missing.empty()) {
    // At most five names are listed: seven missing zones give the count 7, five names and an
    // ellipsis.
    std::string listed;
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
      if (i > 0) listed += ", ";
      listed += missing[i];
    }
    issues.push_back({"warning", boundaries->Package, boundaries->File,
                      std::to_string(missing.size()) + " boundary zones aren't in tz database " +
                          data->TzdbVersion() + ": " + listed +
                          (missing.size() > 5 ? "\u2026" : "") + "."});
  }
  const auto& release = data->Boundaries().Release();
  if (!Text::EqualsOrdinalIgnoreCase(release, data->TzdbVersion())) {
    issues.push_back({"warning", boundaries->Package, boundaries->File,
                      "The boundaries are release " + release + " but the tz database is " +
                          data->TzdbVersion() + "."});
  }
  return data;
}

TimeZoneData TimeZoneData::Open(const std::filesystem::path& boundaryPath,
                                const std::filesystem::path& tzdbPath) {
  // The boundaries load first, so when both files are bad the caller sees the boundary failure.
  TimeZoneBoundaries boundaries = TimeZoneBoundaries::Load(boundaryPath);
  TzDatabase database = TzDatabase::Load(tzdbPath);
  return TimeZoneData(std::move(boundaries), std::move(database));
}

std::optional<std::string> TimeZoneData::AbbreviationOf(std::string_view name) {
  if (name.empty() || name.front() == '+' || name.front() == '-') return std::nullopt;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<ZoneOffset> TimeZoneData::Offset(std::optional<std::string_view> zone,
                                               const DateTimeOffset& moment) const {
  if (!zone) return std::nullopt;
  const TzifZone* found = database_->Find(*zone);
  if (found == nullptr) return std::nullopt;
  // Rounds down, not toward zero: half a second before the epoch is second -1, while truncation
  // would give 0, a second not yet reached.
  const std::int64_t unixSeconds = detail::FloorDiv(
      moment.UtcTicks() - DateTimeOffset::UnixEpochTicks, DateTimeOffset::TicksPerSecond);
  const ZoneInterval interval = found->At(unixSeconds);
  // Integer division drops spare seconds toward zero: 20700 gives 345 minutes, -1172 gives -19.
  return ZoneOffset{std::string(*zone), interval.OffsetSeconds / 60, AbbreviationOf(interval.Name)};
}

std::optional<ZoneOffset> TimeZoneData::ZoneFor(double latitudeDeg, double longitudeDeg,
                                                const DateTimeOffset& moment,
                                                std::optional<std::int32_t> expectedOffsetMinutes,
                                                double radiusKm) const {
  // Offset takes a view of the temporary name ZoneAt returns. The name lives to the end of this
  // statement, and Offset copies it into its result.
  std::optional<ZoneOffset> here = Offset(boundaries_->ZoneAt(latitudeDeg, longitudeDeg), moment);
  if (!expectedOffsetMinutes || (here && here->UtcOffsetMinutes == *expectedOffsetMinutes)) {
    return here;
  }
  std::optional<ZoneOffset> match;
  // The zone at the point is offered again first and fails the same test. Returning false ends the
  // walk, so the nearest agreeing zone wins.
  boundaries_->ZonesNear(latitudeDeg, longitudeDeg, radiusKm, [&](const std::string& zone) {
    std::optional<ZoneOffset> offset = Offset(zone, moment);
    if (offset && offset->UtcOffsetMinutes == *expectedOffsetMinutes) {
      match = std::move(offset);
      return false;
    }
    return true;
  });
  // The fallback may still disagree with the expected offset, so a caller that needs agreement
  // must compare.
  return match ? match : here;
}

std::vector<std::string> TimeZoneData::MissingZones() const {
  std::vector<std::string> missing;
  for (const std::string& zone : boundaries_->Zones()) {
    if (database_->Find(zone) == nullptr) missing.push_back(zone);
  }
  return missing;
}

}  // namespace aislewing::registry
