#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/Clock.hpp"
#include "common/DateTimeOffset.hpp"
#include "common/Log.hpp"

namespace aislewing::host {

/// The bridge's log file: one file per process start, "logs/bridge-yyyyMMdd-HHmmss.log" in the
/// data folder (local start time), lines "yyyy-MM-dd HH:mm:ss.fff info Category: message" ended
/// by CR LF, UTF-8 without a byte-order mark. The file is opened at the first write, after the
/// older "bridge-*.log" files but the nine newest are deleted; each entry is written through to
/// the file before the call returns. An entry that would take the file past its size cap goes to
/// a new file, named after the local time then (with "_001", "_002"… when that name is taken or
/// would not sort after the current one), opened the same way, so the folder keeps at most ten.
///
/// A failed open turns file logging off for the rest of the process; a failed write loses that
/// line only. An old file that cannot be deleted is left in place with a warning in the new file.
///
/// Threading: every member may be called from any thread; mutex_ guards the file, its name, its
/// size and the off state and is held for each whole entry, so entries never interleave.
class FileLogger final : public LogSink {
 public:
  /// Maps a UTC time to the local time written in the file.
  using LocalTimeFunction = std::function<DateTimeOffset(DateTimeOffset)>;

  /// Older files kept when a new file is opened.
  static constexpr std::size_t KeptOlderFiles = 9;
  /// A file's size cap, bytes; an entry alone larger than it still goes whole into one file.
  static constexpr std::uint64_t MaxFileBytes = 10 * 1024 * 1024;
  /// Category of the logger's own warnings.
  static constexpr std::string_view Category = "Aislewing.Host.FileLogger";

  /// Fixes the file name from the clock's local time now; touches no file. `toLocal` defaults to
  /// the machine's local time zone. The clock must outlive the logger.
  FileLogger(const std::filesystem::path& dataFolder, const Clock& clock,
             LocalTimeFunction toLocal = {}, std::uint64_t maxFileBytes = MaxFileBytes);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  const std::filesystem::path& Folder() const { return folder_; }
  /// The file entries go to now.
  std::string FileName() const;
  std::filesystem::path FilePath() const { return folder_ / FileName(); }

  /// Writes one entry; level None is never written.
  void Write(const LogEntry& entry) override;
  /// Writes one line as given followed by CR LF (the crash report's line).
  void WriteLine(std::string_view line);
  /// Closes the file; later writes do nothing.
  void Dispose();

  /// The local time now, as written at the start of a line.
  DateTimeOffset LocalNow() const;
  /// "yyyy-MM-dd HH:mm:ss.fff" of a local time (milliseconds truncated).
  static std::string FormatTimestamp(const DateTimeOffset& local);

 private:
  /// Creates the folder, prunes old files and opens the file; false (and off) on failure.
  bool OpenLocked();
  /// Writes the whole text; false when the file refused it.
  bool WriteAllLocked(std::string_view text);
  /// Closes the full file and opens the next one; false (and off) when that fails.
  bool RollOverLocked();
  /// A free name that sorts after the current file's; empty when there is none.
  std::string NextFileNameLocked() const;

  const Clock& clock_;
  LocalTimeFunction toLocal_;
  std::filesystem::path folder_;
  std::uint64_t maxFileBytes_;

  mutable std::mutex mutex_;
  std::string fileName_;
  int fd_ = -1;
  /// Bytes in the open file, those it had when opened included.
  std::uint64_t fileBytes_ = 0;
  bool off_ = false;
};

}  // namespace aislewing::host
