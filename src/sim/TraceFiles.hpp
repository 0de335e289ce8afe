#pragma once

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/TraceFrame.hpp"
#include "sim/TraceHeader.hpp"
#include "sim/TraceInfo.hpp"

namespace aislewing::sim {

/// The trace folder and the reading of trace files: gzip text, one JSON document per line, the
/// header first and then one frame per line.
///
/// Threading: stateless; any thread.
struct TraceFiles {
  TraceFiles() = delete;

  static constexpr std::string_view Extension = ".awbtrace.gz";

  /// The trace files directly in `folder`, newest first; empty when the folder does not exist.
  static std::vector<TraceInfo> List(const std::filesystem::path& folder);
  /// The full path of the trace file `fileName` inside `folder`. Throws std::invalid_argument
  /// "Not a trace file in the trace folder" unless the name ends in ".awbtrace.gz" (any case)
  /// and, with ".." parts and symbolic links resolved, stays inside the folder.
  static std::filesystem::path Resolve(const std::filesystem::path& folder,
                                       std::string_view fileName);
  /// Reads a whole trace. Throws InvalidDataError for a trace that is empty, has a bad or
  /// unsupported header or a bad frame or is not gzip, JsonError for a line that is not JSON,
  /// and std::filesystem::filesystem_error for a file that is missing or still being recorded.
  static std::pair<TraceHeader, std::vector<TraceFrame>> Read(const std::filesystem::path& path);
};

}  // namespace aislewing::sim
