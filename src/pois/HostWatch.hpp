#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

/// Asks a host that did not answer at all whether it is back: one small request through the lane
/// that failed, whose answer (if any) the lane reports to its watch like every other. Stops when
/// its token does.
using HostProbe = std::function<void(std::stop_token)>;

/// Where a failed request went, so that its caller can wait for that host to come back: the
/// watch of the lane, the host, how many answers the host had given when the request failed,
/// the end of the lane's pause when the failure paused it (monotonic time), and the lane's probe
/// when the host did not answer at all. A probe sends through its lane, so it is used only while
/// the lane lives (lanes live as long as their holders, which outlive the services that wait).
struct HostRecovery {
  std::shared_ptr<HostWatch> Watch;
  std::string Host;
  std::uint64_t AnswersSeen = 0;
  std::optional<Clock::Duration> PausedUntil;
  std::shared_ptr<const HostProbe> Probe{};

  friend bool operator==(const HostRecovery&, const HostRecovery&) = default;
};

/// Counts the answers of each outside host and wakes the waits of services that failed on a host
/// as soon as that host answers again. Lanes report every answer that begins to arrive, whatever
/// its status: it shows the host can be reached. A service that failed sleeps its retry pause
/// through WaitToRetry, which ends early on the host's next answer, but never before the pause the
/// lane itself keeps (Retry-After, a throttling pause) is over.
///
/// While services wait for a host that did not answer at all, one of them probes it every
/// ProbeInterval, so that a host back long before the services' own retries are due is noticed
/// within that interval and wakes them all (a service's retry schedule can run to minutes).
///
/// The probe times are monotonic times of the clock its sleepers wait on, so a watch belongs to
/// the lanes of one holder, on one clock, and ends with them: one shared by the whole process
/// would carry the probe times of an earlier holder's clock into a later one's, and put off the
/// later one's probes by as far as those times lie ahead of it.
///
/// Threading: every member may be called from any thread; mutex_ guards the counts, the probe
/// times and the list of sleepers. A wake is a stop request on the sleeper's own source, made
/// under the mutex. A probe runs on the sleeper's thread with no lock held.
class HostWatch {
 public:
  /// How a wait ended.
  enum class Woken { Deadline, HostBack, Stopped };

  /// The least time between two probes of one host, and from the start of a wait to its first
  /// probe. Short enough that the content of a flight follows its hosts' return well within a
  /// minute; long enough that a host that stays away sees one connection attempt in that time.
  static constexpr std::chrono::seconds ProbeInterval{30};

  /// Records one answer of `host` and wakes everything that waits for it.
  void Answered(std::string_view host);
  /// Answers of `host` so far.
  std::uint64_t Answers(std::string_view host) const;

  /// Blocks until `deadline` (monotonic), until the failed host has answered more than
  /// `failed.AnswersSeen` times, or until `stop`; probes the host meanwhile when `failed` carries
  /// a probe.
  Woken WaitUntil(Clock& clock, const HostRecovery& failed, Clock::Duration deadline,
                  std::stop_token stop);

 private:
  struct Sleeper {
    std::string Host;
    std::stop_source Wake;
  };

  /// When a sleeper that began to wait at `began` next probes `host`.
  Clock::Duration NextProbeLocked(const std::string& host, Clock::Duration began) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> answers_;
  std::unordered_map<std::string, Clock::Duration> probed_;  ///< last probe of each host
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
