#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PacedResult.hpp"
#include "pois/PriorityGate.hpp"
#include "pois/RateBudget.hpp"
#include "pois/SharedTurns.hpp"

namespace aislewing::pois {

/// One paced lane to one outside service: one request at a time, work a seat waits for before
/// background work, a minimum spacing after each answer (longer after a slow one), an optional
/// budget shared with sibling lanes, retries of throttling and server errors that ask for a short
/// wait, and otherwise a pause of the lane (and its budget) during which calls fail at once.
///
/// Requests take turns by the client whose ask they serve (ClientScope), the bridge's own work
/// being one more client: one client's many requests never queue ahead of another's (see
/// PriorityGate). A request that other askers wait for too (SharedScope: a fetch that another
/// client joined) goes at the earliest of their turns. Who goes is settled when the spacing is
/// over: a client that starts waiting while the lane spaces two requests of another client goes
/// between them.
///
/// A lane's pass ends when the answer's head has arrived (the request's head notice); the body is
/// read after the lane has moved on. Spacing, budget slots, pauses and every wait run on the
/// injected clock's monotonic time; wall-clock UTC only turns a Retry-After date into a wait and
/// names the end of a pause in its message.
///
/// Threading: Send may be called from any thread. The gate lets one caller at a time through the
/// pass; lastFinish_ and pendingPause_ are touched only by the gate's holder. pausedUntil_ is
/// written after the pass and read in the pause check without a lock, hence atomic. The flow is
/// each thread's own; the shared turns it may carry are shared with their askers, under their
/// own lock.
class PacedHttp {
 public:
  /// What a flow's requests carry to the lanes.
  struct Flow {
    bool Priority = false;
    /// The client whose ask the requests serve; empty for the bridge's own work.
    std::string Client;
    /// The other askers the requests serve, who may join while they wait; none when they serve
    /// one asker.
    std::shared_ptr<SharedTurns> Shared;
  };

  /// Builds a fresh request; called once per attempt.
  using RequestFactory = std::function<HttpRequest()>;

  /// How long a probe of a host that did not answer waits for an answer's head.
  static constexpr std::chrono::milliseconds ProbeTimeout{10'000};

  struct Options {
    /// Minimum time from the end of one pass to the start of the next.
    Clock::Duration Interval{};
    /// An answer slower than this makes the next request wait SlowPause instead of Interval.
    std::optional<Clock::Duration> SlowThreshold{};
    std::optional<Clock::Duration> SlowPause{};
    /// Shared with sibling lanes; none for a lane of its own.
    std::shared_ptr<RateBudget> Budget{};
    /// Where the lane's requests may be redirected (see HttpRequest::RedirectAllowList).
    std::optional<std::vector<std::string>> RedirectAllowList{};
    /// Told of every answer; failures where the host did not answer at all name it (with a
    /// probe of this lane) so that their callers can wait for the host to come back. Lanes that
    /// reach the same hosts share their holder's watch. None: a watch of the lane's own.
    std::shared_ptr<HostWatch> Watch{};
  };

  /// Sets the caller's flow (priority flag, client, shared turns) back when it goes out of scope.
  class [[nodiscard]] Restore {
   public:
    ~Restore();
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

   private:
    friend class PacedHttp;
    explicit Restore(Flow previous) : previous_(std::move(previous)) {}
    Flow previous_;
  };

  PacedHttp(std::shared_ptr<const HttpClient> client, Clock& clock, Options options, Logger logger);
  PacedHttp(const PacedHttp&) = delete;
  PacedHttp& operator=(const PacedHttp&) = delete;

  /// Sends the request that `factory` builds, with `accept` as its Accept header when given, and
  /// returns an answer of status 200 to 299 or the failure (see PacedErrorKind).
  PacedResult Send(const RequestFactory& factory, const std::optional<std::string>& accept,
                   std::stop_token stop);

  /// Marks the calling flow's requests as work a seat waits for, until the result goes away.
  static Restore PriorityScope();
  /// The calling flow's priority flag.
  static bool Priority();
  /// Names `client` (a key that tells clients apart, such as the client's address) as the one
  /// whose ask the calling flow's requests serve, until the result goes away; they take that
  /// client's turns on every lane. Requests made outside such a scope are the bridge's own.
  static Restore ClientScope(std::string client);
  /// The client the calling flow's requests serve; empty for the bridge's own work.
  static const std::string& Client();
  /// Makes the calling flow's requests serve the askers that join `shared` too, until the result
  /// goes away: they wait in those askers' turns as well and go at the earliest.
  static Restore SharedScope(std::shared_ptr<SharedTurns> shared);
  /// Wraps `work` so that it runs with the caller's present flow (priority flag, client, shared
  /// turns) on whatever thread runs it: it travels with work handed to another thread.
  template <typename Work>
  static auto CarryFlow(Work work) {
    return [flow = Current(), work = std::move(work)](auto&&... args) mutable {
      const Restore restore(Swap(flow));
      return work(std::forward<decltype(args)>(args)...);
    };
  }

  const Options& Settings() const { return options_; }
  /// Callers waiting for the lane.
  std::size_t Waiting() const { return gate_.Waiting(); }

 private:
  struct Pass;

  static const Flow& Current();
  /// Sets the calling flow and returns the one before.
  static Flow Swap(Flow flow);
  /// Asks `url`'s host through this lane whether it answers again (see HostProbe).
  void Probe(const std::string& url, std::stop_token stop);
  /// The checks of a pass before its request goes: the pause, the spacing, the turn (which may
  /// go to others first; when it has not come back by the time `stop` fires, `pass` has ended
  /// without holding the gate) and the budget.
  std::optional<PacedError> PassChecks(Pass& pass, std::stop_token stop);
  /// The pause check and the wait for the spacing after the latest pass.
  std::optional<PacedError> PauseAndSpacing(std::stop_token stop);

  std::shared_ptr<const HttpClient> client_;
  Clock& clock_;
  const Options options_;
  Logger log_;
  std::shared_ptr<HostWatch> watch_;
  PriorityGate gate_;
  std::optional<Clock::Duration> lastFinish_;    ///< none until the first pass ended
  std::optional<Clock::Duration> pendingPause_;  ///< set by the slow rule for the next pass
  std::atomic<Clock::Duration::rep> pausedUntil_{Clock::Duration::min().count()};
};

}  // namespace aislewing::pois
