#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/Clock.hpp"
#include "common/Gzip.hpp"
#include "common/TimeSpan.hpp"
#include "sim/ISimSource.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::sim {

namespace detail {
class LockedFile;
}

/// Records a source's samples into a trace file: a gzip stream of JSON lines ended by CR LF, the
/// header first, then at most one frame per 100 ms. The stream is sync-flushed to the file after
/// the header, at least once a second and after every frame while frames come slowly, so a
/// recording whose process is killed keeps all but its last second. The file is complete once the
/// recorder is disposed.
///
/// Threading: Append comes from the source's thread, Dispose from request threads; `mutex_`
/// serialises them and guards the writer. Path, Frames and Elapsed may be read from any thread.
class TraceRecorder {
 public:
  /// Creates the folder when missing and a new file at `path` (an existing file is never
  /// replaced: that throws a filesystem_error with std::errc::file_exists), and writes the
  /// header for `source`. File-system errors pass to the caller.
  TraceRecorder(std::filesystem::path path, const ISimSource& source, Clock& clock);
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  /// Writes a frame unless one was written less than 100 ms ago; ignored after Dispose. A
  /// sample that has no JSON form (a number that is not finite) is dropped.
  void Append(const SimTelemetry& sample);
  /// Completes the gzip stream and closes the file, once.
  void Dispose();

  const std::filesystem::path& Path() const { return path_; }
  std::int64_t Frames() const { return frames_.load(); }
  /// Time since the recorder was created.
  TimeSpan Elapsed() const { return ToTimeSpan(clock_.Monotonic() - started_); }

 private:
  void WriteLine();
  /// Pushes what the compressor holds to the file; `ms` is the recording time of the flush.
  void Flush(std::int64_t ms);

  Clock& clock_;
  const Clock::Duration started_;
  const std::filesystem::path path_;
  std::atomic<std::int64_t> frames_{0};
  std::mutex mutex_;
  std::unique_ptr<detail::LockedFile> file_;
  std::unique_ptr<GzipWriter> gzip_;
  std::string line_;
  bool wroteFrame_ = false;
  std::int64_t lastRt_ = 0;
  std::int64_t lastFlushMs_ = 0;
  bool disposed_ = false;
};

}  // namespace aislewing::sim
