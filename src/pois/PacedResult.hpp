#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "common/HttpClient.hpp"
#include "pois/HostWatch.hpp"

namespace aislewing::pois {

/// Why a paced send has no usable answer.
enum class PacedErrorKind {
  /// The service answered with a status outside 200 to 299 (after any retries).
  Answered,
  /// The lane or its budget is paused; nothing was sent. Carries status 429.
  Paused,
  Timeout,
  Cancelled,
  TooLarge,
  Network,
  InvalidRequest,
};

std::ostream& operator<<(std::ostream& os, PacedErrorKind kind);

/// A failed paced send: its kind, the answer's status (429 for a pause, 0 when no answer came)
/// and the message callers log. Recovery names the host it failed on, for a caller that waits
/// for that host to answer again; it takes no part in comparisons.
struct PacedError {
  PacedErrorKind Kind = PacedErrorKind::Network;
  int Status = 0;
  std::string Message;
  std::optional<HostRecovery> Recovery{};

  friend bool operator==(const PacedError& a, const PacedError& b) {
    return a.Kind == b.Kind && a.Status == b.Status && a.Message == b.Message;
  }
  friend std::ostream& operator<<(std::ostream& os, const PacedError& error);
};

/// A successful answer (status 200 to 299) or the reason there is none.
class PacedResult {
 public:
  PacedResult(HttpResponse response) : value_(std::move(response)) {}
  PacedResult(PacedError error) : value_(std::move(error)) {}

  bool Ok() const { return std::holds_alternative<HttpResponse>(value_); }
  /// The answer; throws std::bad_variant_access when there is none.
  const HttpResponse& Response() const { return std::get<HttpResponse>(value_); }
  HttpResponse& Response() { return std::get<HttpResponse>(value_); }
  /// The failure; throws std::bad_variant_access when there is an answer.
  const PacedError& Error() const { return std::get<PacedError>(value_); }

  friend bool operator==(const PacedResult&, const PacedResult&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PacedResult& result);

 private:
  std::variant<HttpResponse, PacedError> value_;
};

}  // namespace aislewing::pois
