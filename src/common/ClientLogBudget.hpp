#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "common/LogMinutes.hpp"

namespace aislewing {

/// The budget of the log lines that clients cause: a line written because of a client's request
/// or connection (a report, a seat connecting or leaving, a request refused) is written whole
/// while its address, and all clients together, are within their budgets for the minute; past
/// them it is left out and counted, and the counts are written as summary lines once the minute
/// is over. So no client, nor a host of many addresses, rotates the operator's log files away.
/// docs/sharing.md ("Log lines") says why the budgets are what they are.
///
/// Minutes are counted from the budget's making, the same for every address. A line is written
/// while the lines and the bytes written in the minute from its address are below that address's
/// budget, and those of all clients below theirs; so the last line written may take a minute past
/// its bytes, never past its lines. A line its address's budget leaves out counts on that
/// address; one the budget of all leaves out counts there, its address once. This PC's lines
/// (IsThisPc) come under its address's budget alone and never count in the budget of all, so
/// that no flood of the local network leaves out the operator's own commands.
///
/// The bridge's own failures that a request meets are not clients' lines: FailureLogBudget
/// writes those.
///
/// The summaries of a minute are written by the first line after it or by Tick, which the bridge
/// runs ten times a second, so they come even when the flood simply stops; WriteLeftOut writes
/// what is still open (when the bridge stops). The table of addresses is bounded: it holds the
/// addresses of the open minute only, and when it is full the address that came first goes, its
/// count written at once.
///
/// Threading: every member may be called from any thread. mutex_ guards the counts; lines and
/// summaries are written with no lock held.
class ClientLogBudget {
 public:
  struct Limits {
    /// Lines and bytes (of the message and its exception text) one address has a minute.
    std::size_t LinesPerAddress = 30;
    std::size_t BytesPerAddress = 32 * 1024;
    /// Lines and bytes all clients together have a minute.
    std::size_t LinesInAll = 300;
    std::size_t BytesInAll = 256 * 1024;
    /// Addresses the open minute keeps at most.
    std::size_t Addresses = 1024;
  };

  /// The length of the budget's minutes; the summaries say "in the last minute".
  static constexpr std::chrono::minutes Window = LogMinutes::Length;
  /// Category of the summaries.
  static constexpr std::string_view Category = "Aislewing.ClientLog";

  /// The clock must outlive the budget; summaries go to `log`.
  explicit ClientLogBudget(const Clock& clock = SystemClock::Instance());
  ClientLogBudget(const Clock& clock, Limits limits, Logger log = Logger(std::string(Category)));
  ClientLogBudget(const ClientLogBudget&) = delete;
  ClientLogBudget& operator=(const ClientLogBudget&) = delete;

  /// Writes the line through `log` when `address` (the client's address as limits are shared
  /// out) and all clients are within their budgets; else counts it. A level `log` does not write
  /// is neither written nor counted.
  template <typename... Args>
  void Log(std::string_view address, const Logger& log, LogLevel level,
           std::string_view messageTemplate, const Args&... args) {
    if (!log.IsEnabled(level)) return;
    const std::array<LogArgument, sizeof...(Args)> argv{LogArgument(args)...};
    Write(address, log, level, RenderLogTemplate(messageTemplate, argv), std::nullopt);
  }
  /// As above, with the text of `error` after the message.
  template <typename... Args>
  void Log(std::string_view address, const Logger& log, LogLevel level, const std::exception& error,
           std::string_view messageTemplate, const Args&... args) {
    if (!log.IsEnabled(level)) return;
    const std::array<LogArgument, sizeof...(Args)> argv{LogArgument(args)...};
    Write(address, log, level, RenderLogTemplate(messageTemplate, argv), DescribeException(error));
  }

  /// Writes the summaries of the minute once it is over. Costs an atomic load until then.
  void Tick();
  /// Writes the summaries of the minute now, over or not, and starts counting afresh.
  void WriteLeftOut();

  /// Addresses in the table now.
  std::size_t Addresses() const;

 private:
  /// What one address, or all clients together, wrote and left out in the open minute.
  struct Counts {
    std::size_t Lines = 0;
    std::size_t Bytes = 0;
    std::uint64_t LeftOut = 0;
  };
  struct AddressCounts {
    std::string Address;
    Counts Used;
    /// A line of this address was left out by the budget of all (which counts it once).
    bool LeftOutOfAll = false;
  };
  /// A summary to write once the lock is released.
  struct Summary {
    bool AllClients = false;
    std::string Address;
    std::uint64_t Lines = 0;
    std::size_t Addresses = 0;
  };
  using Summaries = std::vector<Summary>;

  void Write(std::string_view address, const Logger& log, LogLevel level, std::string message,
             std::optional<std::string> exceptionText);
  /// Whether a line of `bytes` from `address` is written; counts it either way.
  bool AdmitLocked(std::string_view address, std::size_t bytes, Summaries& summaries);
  /// Closes the open minute: its summaries, an empty table, nothing open.
  void CloseLocked(Summaries& summaries);
  /// Forgets the address that came first in the open minute, with its summary.
  void ForgetFirstLocked(Summaries& summaries);
  void WriteSummaries(const Summaries& summaries) const;

  const Limits limits_;
  const Logger log_;

  // While a minute is open (minutes_), every address that sent a line in it is in addresses_, in
  // the order each came, and in byAddress_, whose keys view the addresses in addresses_;
  // allClients_ counts all of them, and allAddresses_ the addresses given LeftOutOfAll (one that
  // went for room and came back counts again). Nothing is in them while no minute is open.
  mutable std::mutex mutex_;
  LogMinutes minutes_;                  ///< mutex_, but its Ticking
  std::list<AddressCounts> addresses_;  ///< mutex_
  std::unordered_map<std::string_view, std::list<AddressCounts>::iterator> byAddress_;  ///< mutex_
  Counts allClients_;                                                                   ///< mutex_
  std::size_t allAddresses_ = 0;                                                        ///< mutex_
};

}  // namespace aislewing
