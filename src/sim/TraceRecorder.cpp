#include "sim/TraceRecorder.hpp"

#include <chrono>

#include "common/JsonBind.hpp"
#include "sim/TraceHeader.hpp"
#include "sim/detail/LockedFile.hpp"
#include "sim/detail/SimTelemetryRecord.hpp"

namespace aislewing::sim {

namespace {

constexpr std::int64_t kMinFrameSpacingMs = 100;
/// The longest the newest frames wait in the compressor before they are pushed to the file: a
/// recording whose process is killed loses at most this much.
constexpr std::int64_t kMaxUnflushedMs = 1000;

}  // namespace

TraceRecorder::TraceRecorder(std::filesystem::path path, const ISimSource& source, Clock& clock)
    : clock_(clock), started_(clock.Monotonic()), path_(std::move(path)) {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  file_ = detail::LockedFile::CreateNew(path_);
  gzip_ = std::make_unique<GzipWriter>(file_->Stream());

  TraceHeader header{.Format = TraceHeader::FormatName,
                     .Version = TraceHeader::CurrentVersion,
                     .Source = std::string(ToLowerName(source.Kind())),
                     .SourceName = source.Name(),
                     .RecordedAt = clock.UtcNow().ToUniversalTime(),
                     .Aircraft = source.Aircraft()};
  AppendJson(line_, header);
  WriteLine();
  Flush(0);
}

TraceRecorder::~TraceRecorder() {
  try {
    Dispose();
  } catch (...) {
    // A destructor must not throw; the file stays as far as it was written.
  }
}

void TraceRecorder::Flush(std::int64_t ms) {
  gzip_->Flush();
  file_->Stream().flush();
  lastFlushMs_ = ms;
}

void TraceRecorder::WriteLine() {
  line_.append("\r\n");
  gzip_->Write(line_);
  line_.clear();
}

void TraceRecorder::Append(const SimTelemetry& sample) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - started_).count();
  std::lock_guard lock(mutex_);
  if (disposed_) return;
  if (wroteFrame_ && ms - lastRt_ < kMinFrameSpacingMs) return;
  try {
    AppendJson(line_, detail::TraceFrameRecord{ms, detail::ToRecord(sample)});
  } catch (const JsonWriteError&) {
    line_.clear();
    return;
  }
  // At a low rate (a frame after half a second or more) every frame is flushed; at the full rate
  // one flush a second.
  const bool lowRate = !wroteFrame_ || ms - lastRt_ >= kMaxUnflushedMs / 2;
  wroteFrame_ = true;
  lastRt_ = ms;
  WriteLine();
  if (lowRate || ms - lastFlushMs_ >= kMaxUnflushedMs) Flush(ms);
  frames_.fetch_add(1);
}

void TraceRecorder::Dispose() {
  std::lock_guard lock(mutex_);
  if (disposed_) return;
  disposed_ = true;
  auto file = std::move(file_);
  auto gzip = std::move(gzip_);
  gzip->Finish();
  file->Stream().flush();
}

}  // namespace aislewing::sim
