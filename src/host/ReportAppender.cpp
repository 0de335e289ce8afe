/*
 * Turns a posted JSON body into one timestamped line at the end of a file and reports the outcome
 * as a status. Append checks the length, cleans and parses the text and builds the whole line
 * before it takes the file's own lock; opening, measuring and writing then happen under that lock
 * as one step. Refusals return a bare status, while failing file system calls throw.
 */
#include "host/ReportAppender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "common/Text.hpp"
#include "ife/ApiResult.hpp"

namespace aislewing::host {
namespace {

// A single write may take fewer bytes than asked, so the loop drops what was taken and offers the
// rest. EINTR means nothing was written, so the same bytes are tried again.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "appending a report");
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// The fraction is padded on the left to keep its place value: 1234 ticks become ".0001234".
std::string ReportAppender::FormatUtc(const DateTimeOffset& utc) {
  const auto parts = utc.ToUniversalTime().ToParts();
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld+00:00", parts.Year,
                parts.Month, parts.Day, parts.Hour, parts.Minute, parts.Second,
                static_cast<long long>(parts.FractionTicks));
  return buffer;
}

// An entry is created on first use and never removed, so every later caller with that path gets
// the same mutex. filesMutex_ is held just for the lookup, not while the file is written.
std::shared_ptr<std::mutex> ReportAppender::FileLock(const std::filesystem::path& file) {
  std::lock_guard lock(filesMutex_);
  auto& entry = fileLocks_[file];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

api::Result ReportAppender::Append(const api::Request& request, std::string_view folder,
                                   std::string_view fileName, std::string_view label,
                                   const Logger& log) {
  if (request.BodyRefusedStatus) return api::Result::StatusOnly(*request.BodyRefusedStatus);
  if (const auto declared = request.Header("Content-Length")) {
    const auto length = std::strtoull(std::string(*declared).c_str(), nullptr, 10);
    // A declared 32768 passes and 32769 is refused. The header alone doesn't settle it: text
    // without digits parses as 0, so the text itself is measured below.
    if (length > MaxReportLength) return api::Result::StatusOnly(413);
  }
  std::string_view body = request.Body;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const std::string text = Text::SanitizeUtf8(body);
  if (Text::Utf16Length(text) > MaxReportLength) return api::Result::StatusOnly(413);

  std::string report;
  try {
    // The line gets the parsed value written out again, not the client's own text.
    report = ToJson(JsonReader::Parse(text));
  } catch (const JsonError&) {
    return api::Result::StatusOnly(400);
  }
  const std::string from = request.Remote ? request.Remote->ToString() : std::string();
  std::string line = "{\"at\":\"" + FormatUtc(clock_.UtcNow()) + "\",\"from\":\"" + from +
                     "\",\"report\":" + report + "}\r\n";

  const auto dir = dataDir_ / std::string(folder);
  std::filesystem::create_directories(dir);
  const auto file = dir / std::string(fileName);
  {
    const auto fileLock = FileLock(file);
    std::lock_guard lock(*fileLock);
    // Non-blocking, so a FIFO put in the file's place cannot hold this thread.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + file.string());
    bool full = false;
    try {
      struct stat info {};
      if (::fstat(fd, &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading " + file.string());
      }
      if (!S_ISREG(info.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                file.string() + " is not a regular file");
      }
      // The line counts with its CR LF: at 67108800 bytes, a line of 64 still fits and one of 65
      // doesn't. The file's lock keeps two threads from claiming the same room.
      full = static_cast<std::uint64_t>(info.st_size) + line.size() > MaxReportFileBytes;
      if (!full) WriteAll(fd, line);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    if (full) {
      fileFull_.Warn("{File} has reached its limit of 64 MiB: reports to it are refused",
                     file.string());
      return api::Result::StatusOnly(507);
    }
  }
  logBudget_->Log(api::ClientKeyOf(request), log, LogLevel::Information,
                  "{What} from {Remote}: {Report}", label, from,
                  Text::TruncateUtf16(report, MaxLoggedReportLength));
  return api::Result::Ok(ife::ApiResult{true, std::nullopt});
}

}  // namespace aislewing::host
