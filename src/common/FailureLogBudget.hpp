#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "common/LogMinutes.hpp"

namespace aislewing {

/// The log of the bridge's own failures that a client's request meets: a handler or a waiting
/// command's step that throws, or a step that gives neither an answer nor a next step (what is
/// answered 500). Such a line tells the operator what broke in the bridge, so no client's flood
/// may leave it out: it never comes under ClientLogBudget. Instead the first failure of each
/// route (or command) and kind in a minute is written whole, with its exception's text; the rest
/// of that route's failures in the minute are counted and summed up in one line once the minute
/// is over. docs/sharing.md ("Log lines") says why.
///
/// A failure's route is a name the bridge chooses, never one made of a client's text: a route's
/// method and pattern ("GET /api/pois/{id}", not the path asked for), a waiting command's kind
/// ("POI detail", not "POI detail 42 (de)"); else one route failing for ever new values a client
/// sends would fill the table and leave the bridge's other failures only counted. A failure's
/// kind is its exception's type, or the text a caller gives for a failure without an exception.
/// The table of routes and kinds holds the open minute's only, at most Limits::Kinds of them: a
/// failure whose route and kind find no room is counted under "other routes", so no client writes
/// more than Kinds lines a minute.
///
/// A written line is bounded in bytes too: each text argument (a path, a command's description,
/// an address: what a client sent) is cut to ValueBytes, and each message of the exception (the
/// bridge's text, which may quote a client's) to MessageBytes, a cut saying the length the text
/// had (EscapeLogValue). So whatever a client sends, no line is longer than its template, its
/// arguments of ValueBytes and its exception's type and message of MessageBytes.
///
/// Minutes are counted from the budget's making. The summaries of a minute are written by the
/// first failure after it or by Tick, which the bridge runs ten times a second; WriteLeftOut
/// writes what is still open (when the bridge stops).
///
/// Threading: every member may be called from any thread. mutex_ guards the table; lines and
/// summaries are written with no lock held.
class FailureLogBudget {
 public:
  struct Limits {
    /// Routes and kinds the open minute keeps at most.
    std::size_t Kinds = 256;
  };

  /// What a written line copies of each text argument at most, escaped, beside the cut's mark.
  static constexpr std::size_t ValueBytes = 256;
  /// What a written line copies of each message of its exception at most, escaped, beside the
  /// cut's mark: the bridge's own text, whole but where it quotes a client at length.
  static constexpr std::size_t MessageBytes = 1024;
  /// The length of the budget's minutes; the summaries say "in the last minute".
  static constexpr std::chrono::minutes Window = LogMinutes::Length;
  /// Category of the summaries.
  static constexpr std::string_view Category = "Aislewing.FailureLog";

  /// The clock must outlive the budget; summaries go to `log`.
  explicit FailureLogBudget(const Clock& clock = SystemClock::Instance());
  FailureLogBudget(const Clock& clock, Limits limits, Logger log = Logger(std::string(Category)));
  FailureLogBudget(const FailureLogBudget&) = delete;
  FailureLogBudget& operator=(const FailureLogBudget&) = delete;

  /// Writes the failure through `log` as an error with the text of `error` when it is the
  /// first of `route` and the error's type in the minute; else counts it on `route`. When `log`
  /// writes no errors it is neither written nor counted. Text arguments and the exception's
  /// messages are cut (ValueBytes, MessageBytes).
  template <typename... Args>
  void Log(std::string_view route, const Logger& log, const std::exception& error,
           std::string_view messageTemplate, const Args&... args) {
    if (!log.IsEnabled(LogLevel::Error)) return;
    if (!Admit(route, typeid(error).name())) return;
    log.WriteRendered(LogLevel::Error, Render(messageTemplate, Cut(args)...),
                      DescribeException(error, MessageBytes));
  }
  /// As above, for a failure without an exception: `kind` names what went wrong.
  template <typename... Args>
  void Log(std::string_view route, std::string_view kind, const Logger& log,
           std::string_view messageTemplate, const Args&... args) {
    if (!log.IsEnabled(LogLevel::Error)) return;
    if (!Admit(route, kind)) return;
    log.WriteRendered(LogLevel::Error, Render(messageTemplate, Cut(args)...));
  }

  /// Writes the summaries of the minute once it is over. Costs an atomic load until then.
  void Tick();
  /// Writes the summaries of the minute now, over or not, and starts counting afresh.
  void WriteLeftOut();

  /// Routes and kinds in the table now.
  std::size_t Kinds() const;

 private:
  /// The failures of one route in the open minute: the kinds written, the rest counted.
  struct RouteFailures {
    std::string Route;
    std::vector<std::string> Kinds;
    std::uint64_t LeftOut = 0;
  };
  /// A summary to write once the lock is released; no route for the other routes' count.
  struct Summary {
    std::optional<std::string> Route;
    std::uint64_t Failures = 0;
  };
  using Summaries = std::vector<Summary>;

  /// A text argument as the line copies it, cut to ValueBytes; any other as it is.
  template <typename T>
  static decltype(auto) Cut(const T& value) {
    if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
      return CutLogValue{value == nullptr ? std::string_view("(null)") : std::string_view(value),
                         ValueBytes};
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return CutLogValue{std::string_view(value), ValueBytes};
    } else {
      return (value);
    }
  }
  template <typename... Values>
  static std::string Render(std::string_view messageTemplate, const Values&... values) {
    const std::array<LogArgument, sizeof...(Values)> argv{LogArgument(values)...};
    return RenderLogTemplate(messageTemplate, argv);
  }

  /// Whether a failure of `route` and `kind` is written; counts it either way, and writes the
  /// summaries of a minute that is over.
  bool Admit(std::string_view route, std::string_view kind);
  bool AdmitLocked(std::string_view route, std::string_view kind, Summaries& summaries);
  /// Closes the open minute: its summaries, an empty table, nothing open.
  void CloseLocked(Summaries& summaries);
  void WriteSummaries(const Summaries& summaries) const;

  const Limits limits_;
  const Logger log_;

  // While a minute is open (minutes_), every route that failed in it is in routes_, in the order
  // each first failed, and in byRoute_, whose keys view the routes in routes_ (a deque keeps them
  // in place); kinds_ counts the kinds of all of them, others_ the failures that found no room.
  // Nothing is in them while no minute is open.
  mutable std::mutex mutex_;
  LogMinutes minutes_;                                            ///< mutex_, but its Ticking
  std::deque<RouteFailures> routes_;                              ///< mutex_
  std::unordered_map<std::string_view, RouteFailures*> byRoute_;  ///< mutex_
  std::size_t kinds_ = 0;                                         ///< mutex_
  std::uint64_t others_ = 0;                                      ///< mutex_
};

}  // namespace aislewing
