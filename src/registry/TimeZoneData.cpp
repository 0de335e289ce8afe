#include "registry/TimeZoneData.hpp"

#include <algorithm>

#include "registry/detail/Civil.hpp"

namespace aislewing::registry {

TimeZoneData::TimeZoneData(TimeZoneBoundaries boundaries, TzDatabase database)
    : boundaries_(std::make_shared<const TimeZoneBoundaries>(std::move(boundaries))),
      database_(std::make_shared<const TzDatabase>(std::move(database))) {}

TimeZoneData TimeZoneData::Open(const std::filesystem::path& boundaryPath,
                                const std::filesystem::path& tzdbPath) {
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
  const std::int64_t unixSeconds = detail::FloorDiv(
      moment.UtcTicks() - DateTimeOffset::UnixEpochTicks, DateTimeOffset::TicksPerSecond);
  const ZoneInterval interval = found->At(unixSeconds);
  return ZoneOffset{std::string(*zone), interval.OffsetSeconds / 60, AbbreviationOf(interval.Name)};
}

std::optional<ZoneOffset> TimeZoneData::ZoneFor(double latitudeDeg, double longitudeDeg,
                                                const DateTimeOffset& moment,
                                                std::optional<std::int32_t> expectedOffsetMinutes,
                                                double radiusKm) const {
  std::optional<ZoneOffset> here = Offset(boundaries_->ZoneAt(latitudeDeg, longitudeDeg), moment);
  if (!expectedOffsetMinutes || (here && here->UtcOffsetMinutes == *expectedOffsetMinutes)) {
    return here;
  }
  std::optional<ZoneOffset> match;
  boundaries_->ZonesNear(latitudeDeg, longitudeDeg, radiusKm, [&](const std::string& zone) {
    std::optional<ZoneOffset> offset = Offset(zone, moment);
    if (offset && offset->UtcOffsetMinutes == *expectedOffsetMinutes) {
      match = std::move(offset);
      return false;
    }
    return true;
  });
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
