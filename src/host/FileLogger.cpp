#include "host/FileLogger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "common/Text.hpp"

namespace aislewing::host {

namespace {

constexpr std::string_view LineEnd = "\r\n";

bool IsLogFileName(std::string_view name) {
  return name.size() >= 11 && name.starts_with("bridge-") && name.ends_with(".log");
}

std::string FileNameFor(const DateTimeOffset& local) {
  const DateTimeOffset::Parts p = local.ToParts();
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "bridge-%04d%02d%02d-%02d%02d%02d.log", p.Year, p.Month,
                p.Day, p.Hour, p.Minute, p.Second);
  return buffer;
}

struct PruneFailure {
  std::string Name;
  std::string Reason;
};

}  // namespace

FileLogger::FileLogger(const std::filesystem::path& dataFolder, const Clock& clock,
                       LocalTimeFunction toLocal, std::uint64_t maxFileBytes)
    : clock_(clock),
      toLocal_(toLocal ? std::move(toLocal)
                       : LocalTimeFunction([](DateTimeOffset utc) { return utc.ToLocalTime(); })),
      folder_(dataFolder / "logs"),
      maxFileBytes_(maxFileBytes),
      fileName_(FileNameFor(LocalNow())) {}

std::string FileLogger::FileName() const {
  std::lock_guard lock(mutex_);
  return fileName_;
}

FileLogger::~FileLogger() {
  Dispose();
}

DateTimeOffset FileLogger::LocalNow() const {
  return toLocal_(clock_.UtcNow());
}

std::string FileLogger::FormatTimestamp(const DateTimeOffset& local) {
  const DateTimeOffset::Parts p = local.ToParts();
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month, p.Day,
                p.Hour, p.Minute, p.Second, static_cast<int>(p.FractionTicks / 10'000));
  return buffer;
}

void FileLogger::Write(const LogEntry& entry) {
  if (entry.Level == LogLevel::None) return;
  std::string line = FormatTimestamp(toLocal_(entry.Timestamp));
  line.push_back(' ');
  line.append(LogLevelWord(entry.Level));
  line.push_back(' ');
  line.append(entry.Category);
  line.append(": ");
  line.append(entry.Message);
  if (entry.ExceptionText) {
    line.append(LineEnd);
    line.append(*entry.ExceptionText);
  }
  WriteLine(line);
}

void FileLogger::WriteLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + LineEnd.size());
  text.append(line);
  text.append(LineEnd);
  std::lock_guard lock(mutex_);
  if (off_) return;
  if (fd_ < 0 && !OpenLocked()) return;
  if (fileBytes_ > 0 && fileBytes_ + text.size() > maxFileBytes_ && !RollOverLocked()) return;
  WriteAllLocked(text);  // a failed write loses this line only
}

void FileLogger::Dispose() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  off_ = true;
}

bool FileLogger::OpenLocked() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    off_ = true;
    return false;
  }

  std::vector<std::string> names;
  std::filesystem::directory_iterator it(folder_, ec);
  if (ec) {
    off_ = true;
    return false;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    const std::string name = it->path().filename().string();
    // Only regular files count: a folder, FIFO or device named like a log is none of ours.
    if (IsLogFileName(name) && it->is_regular_file(statusError)) names.push_back(name);
  }
  if (ec) {
    off_ = true;
    return false;
  }
  // Names carry the start time, so the newest sort last.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return Text::CompareOrdinal(a, b) > 0;
  });
  std::vector<PruneFailure> failures;
  for (std::size_t i = KeptOlderFiles; i < names.size(); ++i) {
    std::error_code removeError;
    std::filesystem::remove(folder_ / names[i], removeError);
    // One old file that won't go must not cost the whole run its log: keep it and say so.
    if (removeError) failures.push_back({names[i], removeError.message()});
  }

  // Non-blocking and checked on the descriptor: a FIFO in the log's place never holds the
  // logging thread.
  fd_ = ::open((folder_ / fileName_).c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  struct stat info {};
  if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd_);
    fd_ = -1;
  }
  // Another start in the same second may have written to it already.
  fileBytes_ = fd_ >= 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (fd_ < 0) {
    off_ = true;
    return false;
  }
  for (const PruneFailure& failure : failures) {
    WriteAllLocked(FormatTimestamp(LocalNow()) + " " +
                   std::string(LogLevelWord(LogLevel::Warning)) + " " + std::string(Category) +
                   ": Couldn't delete the old log file " + EscapeLogValue(failure.Name) + ": " +
                   EscapeLogValue(failure.Reason) + std::string(LineEnd));
  }
  return true;
}

bool FileLogger::WriteAllLocked(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    fileBytes_ += static_cast<std::uint64_t>(written);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool FileLogger::RollOverLocked() {
  std::string next = NextFileNameLocked();
  if (next.empty()) return true;  // better a file past its cap than lost entries
  ::close(fd_);
  fd_ = -1;
  fileName_ = std::move(next);
  return OpenLocked();
}

std::string FileLogger::NextFileNameLocked() const {
  // Pruning keeps the newest files by name, so the next file's name must sort after this one's
  // even when the local time stood still or went back. Every name starts with
  // "bridge-yyyyMMdd-HHmmss" (22 characters).
  const auto stemOf = [](const std::string& name) { return name.substr(0, 22); };
  for (const std::string& stem : {stemOf(FileNameFor(LocalNow())), stemOf(fileName_)}) {
    for (int n = 0; n < 1000; ++n) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, n == 0 ? ".log" : "_%03d.log", n);
      std::string candidate = stem + suffix;
      if (Text::CompareOrdinal(candidate, fileName_) <= 0) continue;
      std::error_code ec;
      if (!std::filesystem::exists(folder_ / candidate, ec) && !ec) return candidate;
    }
  }
  return {};
}

}  // namespace aislewing::host
