#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Log.hpp"
#include "sim/TraceFrame.hpp"
#include "sim/TraceHeader.hpp"
#include "sim/TraceInfo.hpp"

namespace aislewing::sim {

/// What a trace may hold, so that a small hostile file cannot inflate into gigabytes.
struct TraceReadLimits {
  /// The longest line (header or frame).
  std::size_t MaxLineBytes = 1024 * 1024;
  /// The most frames: over 55 hours at the recorder's 10 frames a second.
  std::size_t MaxFrames = 2'000'000;
};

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
  using Limits = TraceReadLimits;

  /// Reads a whole trace. Throws InvalidDataError for a trace that is empty, has a bad or
  /// unsupported header or a bad frame, is not gzip, or passes one of `limits` (the message
  /// names the limit), JsonError for a line that is not JSON, std::invalid_argument "Not
  /// a trace file in the trace folder" for a folder or special file, and
  /// std::filesystem::filesystem_error for a file that is missing or still being recorded. A
  /// stream cut short (a recording whose process was killed) gives every complete line; a cut
  /// last line is left out with one warning to `log`.
  static std::pair<TraceHeader, std::vector<TraceFrame>> Read(
      const std::filesystem::path& path, const Logger& log = Logger("Aislewing.Sim.TraceFiles"),
      const Limits& limits = {});
};

}  // namespace aislewing::sim
