#pragma once

#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The departure of the flight.
struct DepartureBody {
  /// True exactly when AtUtc has a value.
  bool Fired = false;
  /// "gsx", "movement" or "manual".
  std::optional<std::string> Source;
  std::optional<DateTimeOffset> AtUtc;
  /// The flight was taken up after its departure; only a manual departure is accepted.
  bool Skipped = false;
};
AISLEWING_WIRE_RECORD(DepartureBody, Fired, Source, AtUtc, Skipped)

}  // namespace aislewing::hub
