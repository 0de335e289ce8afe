#pragma once

#include <optional>
#include <string>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The simulator source and its connection.
struct SimStatus {
  /// "none", "mock", "replay" or "msfs".
  std::string Source = "none";
  /// The source's display name; "No sim source" while there is none.
  std::string SourceName = "No sim source";
  /// "disconnected", "connecting", "connected" or "stale".
  std::string Connection = "disconnected";
  /// True only while connected and the latest sample is paused.
  bool Paused = false;
  /// The latest sample's rate; 1 without a sample.
  double Rate = 1;
  std::optional<DateTimeOffset> SimTimeUtc;
};
AISLEWING_WIRE_RECORD(SimStatus, Source, SourceName, Connection, Paused, Rate, SimTimeUtc)

}  // namespace aislewing::hub
