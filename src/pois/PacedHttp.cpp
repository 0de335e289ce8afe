#include "pois/PacedHttp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/NumberFormat.hpp"
#include "pois/RetryAfter.hpp"

namespace aislewing::pois {
namespace {

thread_local PacedHttp::Flow t_flow;

constexpr int MaxRetries = 3;
constexpr std::chrono::seconds LongestRetryWait{90};
constexpr std::chrono::seconds RetryStep{10};

double Seconds(Clock::Duration span) {
  return std::chrono::duration<double>(span).count();
}

PacedErrorKind KindOf(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Stalled:
      return PacedErrorKind::Timeout;
    case HttpErrorKind::Cancelled:
      return PacedErrorKind::Cancelled;
    case HttpErrorKind::TooLarge:
      return PacedErrorKind::TooLarge;
    case HttpErrorKind::Network:
      return PacedErrorKind::Network;
    case HttpErrorKind::InvalidRequest:
      return PacedErrorKind::InvalidRequest;
  }
  return PacedErrorKind::Network;
}

PacedError Cancelled() {
  return PacedError{PacedErrorKind::Cancelled, 0, "The request was cancelled"};
}

bool IsRetryable(int status) {
  return status == 429 || status >= 500;
}

}  // namespace

// One pass through the gate. The request's head notice and the sender share it, so the pass ends
// once, at the head or after the send, whichever comes first; a notice kept alive in a recorded
// request does nothing later.
struct PacedHttp::Pass {
  PacedHttp* Lane = nullptr;
  std::optional<Clock::Duration> Started;
  bool Ended = false;
  /// Set when the answer's head ended the pass.
  bool Heard = false;
  /// Set when this pass made the next one wait the slow pause: how long the answer took.
  std::optional<Clock::Duration> SlowTook;

  void End() {
    if (Ended) return;
    Ended = true;
    const Clock::Duration now = Lane->clock_.Monotonic();
    Lane->lastFinish_ = now;
    const auto& options = Lane->options_;
    if (options.SlowThreshold && Started && now - *Started > *options.SlowThreshold) {
      Lane->pendingPause_ = options.SlowPause;
      if (options.SlowPause) SlowTook = now - *Started;
    } else {
      Lane->pendingPause_.reset();
    }
    Lane->gate_.Release();
  }
};

PacedHttp::Restore::~Restore() {
  t_flow = std::move(previous_);
}

PacedHttp::Restore PacedHttp::PriorityScope() {
  Flow flow = t_flow;
  flow.Priority = true;
  return Restore(Swap(std::move(flow)));
}

bool PacedHttp::Priority() {
  return t_flow.Priority;
}

PacedHttp::Restore PacedHttp::ClientScope(std::string client) {
  Flow flow = t_flow;
  flow.Client = std::move(client);
  return Restore(Swap(std::move(flow)));
}

const std::string& PacedHttp::Client() {
  return t_flow.Client;
}

PacedHttp::Restore PacedHttp::SharedScope(std::shared_ptr<SharedTurns> shared) {
  Flow flow = t_flow;
  flow.Shared = std::move(shared);
  return Restore(Swap(std::move(flow)));
}

const PacedHttp::Flow& PacedHttp::Current() {
  return t_flow;
}

PacedHttp::Flow PacedHttp::Swap(Flow flow) {
  return std::exchange(t_flow, std::move(flow));
}

PacedHttp::PacedHttp(std::shared_ptr<const HttpClient> client, Clock& clock, Options options,
                     Logger logger)
    : client_(std::move(client)),
      clock_(clock),
      options_(std::move(options)),
      log_(std::move(logger)),
      watch_(options_.Watch ? options_.Watch : std::make_shared<HostWatch>()) {
  if (!client_) throw std::invalid_argument("PacedHttp needs a client");
}

std::optional<PacedError> PacedHttp::PassChecks(Pass& pass, std::stop_token stop) {
  for (;;) {
    if (auto failure = PauseAndSpacing(stop)) return failure;
    // The request may go now: a client that came while the spacing ran may take the turn first.
    const PriorityGate::Turn turn = gate_.GiveWay(stop);
    if (turn == PriorityGate::Turn::Kept) break;
    if (turn == PriorityGate::Turn::Cancelled) {
      pass.Ended = true;  // the gate is not this pass's to release
      return Cancelled();
    }
    // Back after others' passes: their answers set the spacing anew.
  }
  if (options_.Budget && !options_.Budget->Take(stop)) return Cancelled();
  if (stop.stop_requested()) return Cancelled();
  return std::nullopt;
}

std::optional<PacedError> PacedHttp::PauseAndSpacing(std::stop_token stop) {
  const Clock::Duration now = clock_.Monotonic();
  Clock::Duration pausedUntil(pausedUntil_.load());
  if (options_.Budget) pausedUntil = std::max(pausedUntil, options_.Budget->PausedUntil());
  if (pausedUntil > now) {
    const DateTimeOffset utcNow = clock_.UtcNow();
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
            pausedUntil - now)
            .count();
    const auto parts = DateTimeOffset{utcNow.UtcTicks() + ticks, 0}.ToParts();
    return PacedError{
        PacedErrorKind::Paused, 429,
        fmt::format("Paused: the service asked us to wait until {:02}:{:02}:{:02} UTC", parts.Hour,
                    parts.Minute, parts.Second),
        HostRecovery{watch_, {}, 0, pausedUntil}};
  }
  if (lastFinish_) {
    const Clock::Duration due = *lastFinish_ + pendingPause_.value_or(options_.Interval);
    if (due > now && !clock_.SleepUntil(due, stop)) return Cancelled();
  }
  return std::nullopt;
}

PacedResult PacedHttp::Send(const RequestFactory& factory, const std::optional<std::string>& accept,
                            std::stop_token stop) {
  const Flow flow = t_flow;
  for (int attempt = 0;; ++attempt) {
    if (!gate_.Enter(flow.Priority, stop, flow.Client, flow.Shared)) return Cancelled();

    auto pass = std::make_shared<Pass>();
    pass->Lane = this;
    std::optional<HttpResult> sent;
    std::optional<PacedError> failure;
    std::string url;
    std::string host;
    try {
      failure = PassChecks(*pass, stop);
      if (!failure) {
        HttpRequest request = factory();
        url = request.Url;
        host = UrlHost(url);
        if (accept) request.Headers.Set("Accept", *accept);
        if (options_.RedirectAllowList) request.RedirectAllowList = options_.RedirectAllowList;
        request.OnHead = HttpHeadNotice([pass](int) {
          if (pass->Ended) return;
          pass->Heard = true;
          pass->End();
        });
        pass->Started = clock_.Monotonic();
        sent = client_->Send(std::move(request), stop);
      }
    } catch (...) {
      pass->End();
      throw;
    }
    pass->End();
    if (failure) return std::move(*failure);
    // Whether the host answered: an answer of any status, or a failure after it began to answer
    // (an answer that broke off or was too large, as a probe's is; a refused redirect; TLS). A
    // connection that nothing was said on before the time-out is no answer.
    const bool reached =
        sent->Ok() || pass->Heard ||
        (sent->Error().Connected && sent->Error().Kind != HttpErrorKind::Timeout) ||
        sent->Error().Kind == HttpErrorKind::TooLarge;
    if (reached) watch_->Answered(host);
    if (!sent->Ok()) {
      const HttpError& error = sent->Error();
      const PacedErrorKind kind = KindOf(error.Kind);
      // Only a host that was not reached at all (no name, no connection: refused, or none in
      // time from a host that drops packets) can come back; its next answer to anyone after this
      // failure says so (answers given while this request waited do not count), and the watch
      // probes it meanwhile. A request that timed out after connecting or broke off failed on
      // its own account: its caller waits its whole pause rather than send it again after every
      // other answer.
      std::optional<HostRecovery> recovery;
      if (kind == PacedErrorKind::Network && !reached) {
        recovery = HostRecovery{watch_, host, watch_->Answers(host), std::nullopt,
                                std::make_shared<const HostProbe>(
                                    [this, url = std::move(url)](std::stop_token probeStop) {
                                      Probe(url, std::move(probeStop));
                                    })};
      }
      return PacedError{kind, 0, error.Message, std::move(recovery)};
    }

    HttpResponse& response = sent->Response();
    const std::string answeredBy = UrlHost(response.Url);
    if (pass->SlowTook) {
      log_.Info("{Host} took {Seconds:F1} s to answer; the next request waits {Pause:F0} s",
                answeredBy, Seconds(*pass->SlowTook), Seconds(*options_.SlowPause));
    }
    if (response.IsSuccess()) return std::move(response);

    const int status = response.Status;
    if (!IsRetryable(status)) {
      return PacedError{PacedErrorKind::Answered, status,
                        fmt::format("{} answered {}", answeredBy, status)};
    }
    std::optional<std::chrono::seconds> asked;
    if (auto header = response.Headers.Find("Retry-After")) {
      asked = RetryAfter::Parse(*header, clock_.UtcNow());
    }
    const std::chrono::seconds wait = asked.value_or(RetryStep * (attempt + 1));
    if (attempt < MaxRetries && wait <= LongestRetryWait) {
      log_.Info("{Host} answered {Status}; trying again in {Wait:F0} s", answeredBy, status,
                static_cast<double>(wait.count()));
      if (!clock_.SleepFor(wait, stop)) return Cancelled();
      continue;
    }
    const Clock::Duration until = clock_.Monotonic() + wait;
    pausedUntil_.store(until.count());
    if (options_.Budget) options_.Budget->PauseUntil(until);
    return PacedError{PacedErrorKind::Answered, status,
                      fmt::format("{} answered {}, retry in {} s", answeredBy, status,
                                  FormatNumber(static_cast<double>(wait.count()), "F0")),
                      HostRecovery{watch_, host, watch_->Answers(host), until}};
  }
}

void PacedHttp::Probe(const std::string& url, std::stop_token stop) {
  // The failed address again, with no room for a body and a short time-out: that an answer
  // begins is all a probe needs to know, and Send reports it to the watch like any other.
  Send(
      [&url] {
        HttpRequest request = HttpRequest::Get(url);
        request.MaxResponseBytes = 0;
        request.Timeout = ProbeTimeout;
        return request;
      },
      std::nullopt, std::move(stop));
}

}  // namespace aislewing::pois
