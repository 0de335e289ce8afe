#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/Clock.hpp"

namespace aislewing::pois {

class HostWatch;

/// Where a failed request went, so that its caller can wait for that host to come back: the
/// watch of the lane, the host, how many answers the host had given when the request failed,
/// and the end of the lane's pause when the failure paused it (monotonic time).
struct HostRecovery {
  std::shared_ptr<HostWatch> Watch;
  std::string Host;
  std::uint64_t AnswersSeen = 0;
  std::optional<Clock::Duration> PausedUntil;

  friend bool operator==(const HostRecovery&, const HostRecovery&) = default;
};

/// Counts the answers of each outside host and wakes the waits of services that failed on a host
/// as soon as that host answers again. Lanes report every answer that begins to arrive, whatever
/// its status: it shows the host can be reached. A service that failed sleeps its retry pause
/// through WaitToRetry, which ends early on the host's next answer, but never before the pause the
/// lane itself keeps (Retry-After, a throttling pause) is over.
///
/// Threading: every member may be called from any thread; mutex_ guards the counts and the list
/// of sleepers. A wake is a stop request on the sleeper's own source, made under the mutex.
class HostWatch {
 public:
  /// How a wait ended.
  enum class Woken { Deadline, HostBack, Stopped };

  /// The watch every lane reports to unless it is given its own.
  static const std::shared_ptr<HostWatch>& Process();

  /// Records one answer of `host` and wakes everything that waits for it.
  void Answered(std::string_view host);
  /// Answers of `host` so far.
  std::uint64_t Answers(std::string_view host) const;

  /// Blocks until `deadline` (monotonic), until `host` has answered more than `seen` times, or
  /// until `stop`.
  Woken WaitUntil(Clock& clock, const std::string& host, std::uint64_t seen,
                  Clock::Duration deadline, std::stop_token stop);

 private:
  struct Sleeper {
    std::string Host;
    std::stop_source Wake;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> answers_;
  std::list<Sleeper> sleepers_;
};

/// Sleeps a retry pause of `pause` after a failure. With `recovery` the sleep ends once the
/// failed host has answered again (not before the lane's own pause ends), and at the end of the
/// lane's pause when that comes first. False when `stop` was requested.
bool WaitToRetry(Clock& clock, Clock::Duration pause, const std::optional<HostRecovery>& recovery,
                 std::stop_token stop);

/// The host a caught error failed on, when it came from a paced lane. Call inside a catch block
/// or with a caught exception.
std::optional<HostRecovery> RecoveryOf(const std::exception_ptr& error);

}  // namespace aislewing::pois
