#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::destination {

/// One METAR report as the seats see it.
struct DestinationWeather {
  /// Observation time, UTC.
  DateTimeOffset ObservedUtc;
  std::optional<double> TempC;
  /// "thunderstorm", "snow", "showers", "rain", "drizzle", "fog", "overcast", "cloudy",
  /// "partly-cloudy" or "clear".
  std::string Condition;
  /// None for a variable wind or a report without a direction.
  std::optional<std::int32_t> WindDirDeg;
  std::optional<std::int32_t> WindKt;
  /// The report as transmitted; empty when the answer has none.
  std::string Raw;
};
AISLEWING_WIRE_RECORD(DestinationWeather, ObservedUtc, TempC, Condition, WindDirDeg, WindKt, Raw)

}  // namespace aislewing::destination
