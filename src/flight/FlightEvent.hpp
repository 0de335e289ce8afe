#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/JsonBind.hpp"

namespace aislewing::flight {

/// Something that happened to the flight, raised by the phase engine.
struct FlightEvent {
  /// "phase", "departure", "power-up" or "flight-reset".
  std::string Kind;
  /// Simulator time of the sample that caused it.
  DateTimeOffset SimTime;
  /// "phase": name of the phase left; none for the other kinds.
  std::optional<std::string> From;
  /// "phase": name of the phase entered; none for the other kinds.
  std::optional<std::string> To;
  /// "phase": the reason; "departure": "gsx", "movement" or "manual"; none otherwise.
  std::optional<std::string> Source;

  friend bool operator==(const FlightEvent&, const FlightEvent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FlightEvent& value);
};
AISLEWING_JSON_FIELDS(FlightEvent, Kind, SimTime, From, To, Source)

}  // namespace aislewing::flight
