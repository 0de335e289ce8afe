#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/JsonBind.hpp"
#include "sim/SimAircraft.hpp"

namespace aislewing::sim {

/// The first line of a trace file.
struct TraceHeader {
  static constexpr const char* FormatName = "aislewing-trace";
  static constexpr std::int32_t CurrentVersion = 1;

  /// "aislewing-trace".
  std::string Format;
  std::int32_t Version = 0;
  /// The recorded source's kind in lower case: "mock", "replay" or "msfs".
  std::string Source;
  /// The recorded source's name at the start of the recording.
  std::string SourceName;
  /// When the recording started (UTC).
  DateTimeOffset RecordedAt;
  /// The source's aircraft at the start; its `Path` is never written nor read.
  std::optional<SimAircraft> Aircraft;

  friend bool operator==(const TraceHeader&, const TraceHeader&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TraceHeader& value);
};
AISLEWING_JSON_FIELDS(TraceHeader, Format, Version, Source, SourceName, RecordedAt, Aircraft)

}  // namespace aislewing::sim
