#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "common/DateTimeOffset.hpp"

namespace aislewing::sim {

/// The list entry of one trace file.
struct TraceInfo {
  /// The file name without folder.
  std::string File;
  /// Compressed length.
  std::int64_t SizeBytes = 0;
  /// Last-write time, UTC.
  DateTimeOffset Modified;

  friend bool operator==(const TraceInfo&, const TraceInfo&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TraceInfo& value);
};

}  // namespace aislewing::sim
