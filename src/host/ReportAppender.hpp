#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/Request.hpp"
#include "api/Result.hpp"
#include "common/ClientLogBudget.hpp"
#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "common/RepeatedWarning.hpp"

namespace aislewing::host {

/// Keeps the measurement reports that seats and test pages post as JSON lines in files of the
/// data folder: each line is {"at":…,"from":…,"report":…} followed by CR LF.
///
/// Threading: Append may be called from any thread. Appends to one file are serialised by that
/// file's own lock (filesMutex_ guards the map of locks), so lines never interleave.
class ReportAppender {
 public:
  /// Longest body: declared length and characters (UTF-16 code units) of its text.
  static constexpr std::size_t MaxReportLength = 32768;
  /// A report file stops growing at this size: any LAN host may post reports.
  static constexpr std::uint64_t MaxReportFileBytes = 64ull * 1024 * 1024;
  /// The report as logged is cut to this many characters (UTF-16 code units).
  static constexpr std::size_t MaxLoggedReportLength = 2000;

  /// `dataDir` is the bridge's data folder; the clock gives the time of writing. The lines
  /// logged of reports come under `logBudget` by the client's address (none: a budget of the
  /// appender's own).
  ReportAppender(std::filesystem::path dataDir, const Clock& clock,
                 std::shared_ptr<ClientLogBudget> logBudget = nullptr)
      : dataDir_(std::move(dataDir)),
        clock_(clock),
        logBudget_(logBudget ? std::move(logBudget) : std::make_shared<ClientLogBudget>(clock)) {}
  ReportAppender(const ReportAppender&) = delete;
  ReportAppender& operator=(const ReportAppender&) = delete;

  /// 413 (empty) for a body that is too long, 400 (empty) for one that is not JSON, 507 (empty)
  /// when the line would take the file past MaxReportFileBytes (a warning at most once a
  /// minute), else appends the line to `folder`/`fileName` in the data folder, logs "{What} from
  /// {Remote}: {Report}" with `label` (the report cut to MaxLoggedReportLength) within the log
  /// budget of the client's address, and answers 200 with the ApiResult
  /// {"ok":true,"message":null}. A file that cannot be written throws (the server answers 500).
  api::Result Append(const api::Request& request, std::string_view folder,
                     std::string_view fileName, std::string_view label, const Logger& log);

  /// "yyyy-MM-ddTHH:mm:ss.fffffff+00:00" of a UTC time, always seven fraction digits.
  static std::string FormatUtc(const DateTimeOffset& utc);

 private:
  std::shared_ptr<std::mutex> FileLock(const std::filesystem::path& file);

  const std::filesystem::path dataDir_;
  const Clock& clock_;
  const std::shared_ptr<ClientLogBudget> logBudget_;
  RepeatedWarning fileFull_{Logger("Aislewing.Host.ReportAppender"), clock_};
  std::mutex filesMutex_;
  std::map<std::filesystem::path, std::shared_ptr<std::mutex>> fileLocks_;  ///< by filesMutex_
};

}  // namespace aislewing::host
