#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "common/HttpClient.hpp"
#include "sim/FlightPlan.hpp"

namespace aislewing::flight {

/// Why an import brought no plan.
enum class SimBriefErrorKind {
  /// The service refused (its own status text, or "SimBrief answered <code>"), or its answer is no
  /// usable plan ("The OFP has no origin", "The OFP has no destination").
  Rejected,
  /// A success answer that isn't JSON; the message is the JSON reader's.
  NotJson,
  /// No answer: name lookup, connection, TLS, a broken or oversize answer; the message is the HTTP
  /// client's.
  Unreachable,
  /// No whole answer within the HTTP client's time-out, or the caller stopped the request. The
  /// import flow reports both as "SimBrief didn't answer in time."
  TimedOut,
};

std::ostream& operator<<(std::ostream& os, SimBriefErrorKind kind);

struct SimBriefError {
  SimBriefErrorKind Kind = SimBriefErrorKind::Rejected;
  /// Shown to the user as it is.
  std::string Message;

  friend bool operator==(const SimBriefError&, const SimBriefError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SimBriefError& value);
};

/// The imported plan or the reason there is none. A failed import is an expected outcome, so it
/// travels as a value.
class SimBriefResult {
 public:
  SimBriefResult(sim::FlightPlan plan) : value_(std::move(plan)) {}
  SimBriefResult(SimBriefError error) : value_(std::move(error)) {}

  bool Ok() const { return std::holds_alternative<sim::FlightPlan>(value_); }
  /// The plan; throws std::bad_variant_access when there is none.
  const sim::FlightPlan& Plan() const { return std::get<sim::FlightPlan>(value_); }
  sim::FlightPlan& Plan() { return std::get<sim::FlightPlan>(value_); }
  /// The failure; throws std::bad_variant_access when there is a plan.
  const SimBriefError& Error() const { return std::get<SimBriefError>(value_); }

 private:
  std::variant<sim::FlightPlan, SimBriefError> value_;
};

/// Fetches a user's latest operational flight plan (OFP) from SimBrief and reads it into a
/// FlightPlan. Keeps no state between calls and retries nothing.
///
/// Threading: FetchLatest blocks its thread for the whole exchange (up to the HTTP client's
/// time-out), so callers run it on a worker thread; any number of calls may run at once.
class SimBriefClient {
 public:
  static constexpr std::string_view DefaultBaseUrl = "https://www.simbrief.com";
  /// Cap on the answer. An OFP with its whole navlog is a few megabytes at most.
  static constexpr std::size_t MaxAnswerBytes = 16 * 1024 * 1024;

  /// `http` is the bridge's shared client (its time-out and User-Agent apply); `baseUrl` is the
  /// service's scheme and host, replaced only by tests.
  explicit SimBriefClient(HttpClient http, std::string baseUrl = std::string(DefaultBaseUrl));

  /// The latest plan of `identity`, a SimBrief user name or numeric pilot ID. `stop` abandons the
  /// request (reported as TimedOut). Exceptions other than the expected failures (out of memory)
  /// pass to the caller.
  SimBriefResult FetchLatest(std::string_view identity, std::stop_token stop = {}) const;

  /// The request address: ".../api/xml.fetcher.php?json=1&userid=<id>" for an identity of ASCII
  /// digits only (after trimming white space), else "...&username=<name>", the value
  /// percent-encoded.
  std::string UrlFor(std::string_view identity) const;

  /// The service's own status text of an answer body ("fetch"."status"), or none when the body
  /// isn't JSON or holds no such text.
  static std::optional<std::string> StatusOf(std::string_view body);

 private:
  HttpClient http_;
  std::string baseUrl_;
};

}  // namespace aislewing::flight
