#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// Which simulator source to run (POST /api/admin/source).
struct SourceRequest {
  /// "mock", "msfs", "replay" or "none", matched exactly.
  std::string Kind;
  /// With "replay": the trace file's name in the trace folder.
  std::optional<std::string> File;
};
AISLEWING_WIRE_RECORD(SourceRequest, Kind, File)

}  // namespace aislewing::hub
