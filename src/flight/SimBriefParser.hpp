#pragma once

#include <string_view>
#include <vector>

#include "common/Json.hpp"
#include "sim/FlightPlan.hpp"

namespace aislewing::flight {

/// Reads the JSON of a SimBrief operational flight plan (OFP) into a FlightPlan. Only the members
/// the bridge uses are read, with exact, case-sensitive names; numbers are taken alike whether the
/// service writes them as JSON numbers or as strings. Everything else in the answer is ignored.
///
/// Threading: stateless; any number of threads may parse at once.
struct SimBriefParser {
  SimBriefParser() = delete;

  /// The plan of an answer body. Fails with JsonError when the body isn't standard JSON, and with
  /// SimBriefException "The OFP has no origin" / "The OFP has no destination" when an airport
  /// lacks its ICAO code or position (the origin is checked first).
  static sim::FlightPlan Parse(std::string_view body);

  /// The navlog's fixes in order: the elements of its "fix" array, or "fix" itself when it is a
  /// single object; nothing when `navlog` is null, has no "fix", or "fix" is anything else. The
  /// pointers point into `navlog`.
  static std::vector<const JsonValue*> Fixes(const JsonValue* navlog);
};

}  // namespace aislewing::flight
