#include "sim/TraceFiles.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/Gzip.hpp"
#include "common/JsonBind.hpp"
#include "common/OutsideFile.hpp"
#include "sim/detail/LockedFile.hpp"
#include "sim/detail/SimTelemetryRecord.hpp"

namespace aislewing::sim {

namespace fs = std::filesystem;

namespace {

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size()) return false;
  return std::equal(ending.begin(), ending.end(),
                    text.end() - static_cast<std::ptrdiff_t>(ending.size()), [](char a, char b) {
                      const auto lower = [](char c) {
                        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                      };
                      return lower(a) == lower(b);
                    });
}

DateTimeOffset ToDateTimeOffset(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
          system.time_since_epoch())
          .count();
  return {DateTimeOffset::UnixEpochTicks + ticks, 0};
}

/// Inflates the frames on a helper thread, a few chunks ahead of the thread that parses them, so
/// that inflating and parsing overlap. The chunks are the results of GzipReader::Read in steps of
/// ChunkBytes, the same steps as reading line by line, and come out in order; a failure of the
/// stream comes out in its place, after the chunks before it, so a damaged trace fails after the
/// same lines as it would on one thread.
///
/// Threading: the helper alone uses the GzipReader (and its stream) from construction until the
/// destructor has stopped and joined it; Next is called by the owner's thread. `mutex_` guards
/// `ready_`, `spare_` and `failure_`.
class InflateAhead {
 public:
  static constexpr std::size_t ChunkBytes = 64 * 1024;
  static constexpr std::size_t MaxAhead = 8;

  struct Chunk {
    std::unique_ptr<char[]> Bytes;
    std::size_t Size = 0;  ///< 0: the end of the stream
  };

  explicit InflateAhead(GzipReader& gzip)
      : helper_([this, &gzip](std::stop_token stop) { Run(gzip, stop); }) {}

  /// The next chunk, giving back `done` for reuse; throws the stream's failure in its place.
  Chunk Next(Chunk done) {
    std::unique_lock lock(mutex_);
    if (done.Bytes) spare_.push_back(std::move(done.Bytes));
    changed_.wait(lock, [this] { return !ready_.empty() || failure_; });
    if (ready_.empty()) std::rethrow_exception(failure_);
    Chunk next = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return next;
  }

 private:
  void Run(GzipReader& gzip, const std::stop_token& stop) {
    try {
      while (!stop.stop_requested()) {
        Chunk chunk{TakeSpare(), 0};
        chunk.Size = gzip.Read(chunk.Bytes.get(), ChunkBytes);
        const bool end = chunk.Size == 0;
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [this] { return ready_.size() < MaxAhead; })) return;
        ready_.push_back(std::move(chunk));
        changed_.notify_all();
        if (end) return;
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      changed_.notify_all();
    }
  }

  std::unique_ptr<char[]> TakeSpare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(ChunkBytes);
    auto bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Chunk> ready_;
  std::vector<std::unique_ptr<char[]>> spare_;
  std::exception_ptr failure_;
  std::jthread helper_;  ///< last: stopped and joined before the members above go
};

}  // namespace

std::vector<TraceInfo> TraceFiles::List(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, TraceInfo>> found;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return {};
  for (const auto& entry : entries) {
    std::error_code entryError;
    if (!entry.is_regular_file(entryError)) continue;
    const std::string name = entry.path().filename().string();
    if (!EndsWithIgnoringAsciiCase(name, Extension)) continue;
    const auto size = entry.file_size(entryError);
    if (entryError) continue;
    const auto modified = entry.last_write_time(entryError);
    if (entryError) continue;
    found.push_back(
        {modified, TraceInfo{name, static_cast<std::int64_t>(size), ToDateTimeOffset(modified)}});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<TraceInfo> result;
  result.reserve(found.size());
  for (auto& item : found) result.push_back(std::move(item.second));
  return result;
}

fs::path TraceFiles::Resolve(const fs::path& folder, std::string_view fileName) {
  const auto refuse = [] { return std::invalid_argument("Not a trace file in the trace folder"); };
  // Containment is judged on canonical paths, component by component, so that neither "..",
  // a symbolic link nor a sibling folder whose name merely starts like the trace folder's can
  // lead out of it.
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(folder), error);
  if (error) throw refuse();
  const fs::path full = fs::weakly_canonical(root / fs::path(fileName), error);
  if (error) throw refuse();
  if (!EndsWithIgnoringAsciiCase(full.filename().string(), Extension)) throw refuse();

  auto rootPart = root.begin();
  auto fullPart = full.begin();
  for (; rootPart != root.end(); ++rootPart, ++fullPart) {
    if (rootPart->empty()) continue;  // the empty last part of a root given with a separator
    if (fullPart == full.end() || *fullPart != *rootPart) throw refuse();
  }
  if (fullPart == full.end()) throw refuse();
  return full;
}

std::pair<TraceHeader, std::vector<TraceFrame>> TraceFiles::Read(const fs::path& path,
                                                                 const Logger& log,
                                                                 const Limits& limits) {
  std::unique_ptr<detail::LockedFile> file;
  try {
    file = detail::LockedFile::OpenRead(path);
  } catch (const OutsideFileError&) {
    // A folder, a FIFO or a device named like a trace.
    throw std::invalid_argument("Not a trace file in the trace folder");
  }
  GzipReader gzip(file->Stream());
  // A recording cut short (the process was killed) still gives the lines that made it to disk.
  gzip.SetTolerateTruncation(true);
  const auto lineTooLong = [&limits] {
    return InvalidDataError("Line longer than " + std::to_string(limits.MaxLineBytes) + " bytes");
  };
  const auto dropCutLine = [&] {
    log.Warn(
        "The trace {File} ends in a cut line (its recording was interrupted); the line is "
        "left out",
        path.filename().string());
  };

  std::string line;
  if (!gzip.ReadLine(line, limits.MaxLineBytes)) throw InvalidDataError("Empty trace");
  if (gzip.Truncated()) {
    // The stream ended inside the header line: nothing of the recording made it to disk.
    dropCutLine();
    throw InvalidDataError("Empty trace");
  }
  if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  auto read = FromJson<std::optional<TraceHeader>>(line);
  if (!read) throw InvalidDataError("Bad trace header");
  TraceHeader header = std::move(*read);
  if (header.Format != TraceHeader::FormatName || header.Version > TraceHeader::CurrentVersion) {
    throw InvalidDataError("Unsupported trace: " + header.Format + " v" +
                           std::to_string(header.Version));
  }

  // Lines end at LF, a CR before it is dropped, and a last line may lack its LF. Each is parsed
  // where it lies in its chunk; only a line split between two chunks is copied.
  std::vector<TraceFrame> frames;
  const auto readFrame = [&frames, &limits, &lineTooLong](std::string_view text) {
    if (text.size() > limits.MaxLineBytes) throw lineTooLong();
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) return;
    auto frame = FromJson<std::optional<detail::TraceFrameRecord>>(text);
    if (!frame) throw InvalidDataError("Bad frame");
    if (frames.size() == limits.MaxFrames) {
      throw InvalidDataError("Trace longer than " + std::to_string(limits.MaxFrames) + " frames");
    }
    frames.push_back({frame->Rt, detail::FromRecord(std::move(frame->F))});
  };
  std::string carry;  // the start of a line that the next chunk finishes
  InflateAhead ahead(gzip);
  for (InflateAhead::Chunk chunk; (chunk = ahead.Next(std::move(chunk))).Size > 0;) {
    const char* const data = chunk.Bytes.get();
    std::size_t at = 0;
    if (!carry.empty()) {
      const void* found = std::memchr(data, '\n', chunk.Size);
      if (found == nullptr) {
        carry.append(data, chunk.Size);
        if (carry.size() > limits.MaxLineBytes) throw lineTooLong();
        continue;
      }
      at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      carry.append(data, at++);
      readFrame(carry);
      carry.clear();
    }
    while (const void* found = std::memchr(data + at, '\n', chunk.Size - at)) {
      const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      readFrame(std::string_view(data + at, newline - at));
      at = newline + 1;
    }
    carry.assign(data + at, chunk.Size - at);
    if (carry.size() > limits.MaxLineBytes) throw lineTooLong();
  }
  // The inflating helper has finished: the reader is this thread's again.
  if (gzip.Truncated() && !carry.empty()) {
    // The last line lacks its line feed because the stream was cut: keep it only when whole.
    try {
      readFrame(carry);
    } catch (const JsonError&) {
      dropCutLine();
    }
  } else {
    readFrame(carry);
  }
  return {std::move(header), std::move(frames)};
}

}  // namespace aislewing::sim
