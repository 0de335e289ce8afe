#include "pois/HostWatch.hpp"

#include <algorithm>
#include <exception>
#include <stop_token>

#include "pois/PoiSourceError.hpp"

namespace aislewing::pois {

void HostWatch::Answered(std::string_view host) {
  if (host.empty()) return;
  std::lock_guard lock(mutex_);
  ++answers_[std::string(host)];
  for (auto& sleeper : sleepers_) {
    if (sleeper.Host == host) sleeper.Wake.request_stop();
  }
}

std::uint64_t HostWatch::Answers(std::string_view host) const {
  std::lock_guard lock(mutex_);
  const auto found = answers_.find(std::string(host));
  return found == answers_.end() ? 0 : found->second;
}

HostWatch::Woken HostWatch::WaitUntil(Clock& clock, const HostRecovery& failed,
                                      Clock::Duration deadline, std::stop_token stop) {
  const Clock::Duration began = clock.Monotonic();
  std::list<Sleeper>::iterator mine;
  {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(failed.Host);
    if (found != answers_.end() && found->second > failed.AnswersSeen) return Woken::HostBack;
    mine = sleepers_.insert(sleepers_.end(), Sleeper{failed.Host, std::stop_source()});
  }
  const std::stop_token wake = mine->Wake.get_token();
  std::optional<Woken> result;
  {
    // The caller's stop reaches the sleep (and a probe) through the sleeper's own source.
    const std::stop_callback forward(stop, [&] { mine->Wake.request_stop(); });
    for (;;) {
      Clock::Duration until = deadline;
      if (failed.Probe) {
        std::lock_guard lock(mutex_);
        until = std::min(deadline, NextProbeLocked(failed.Host, began));
      }
      if (!clock.SleepUntil(until, wake)) break;
      if (until == deadline) {
        result = Woken::Deadline;
        break;
      }
      bool probe = false;
      {
        // Sleepers of one host take turns: whoever finds the probe due first sends it.
        std::lock_guard lock(mutex_);
        const Clock::Duration now = clock.Monotonic();
        if (NextProbeLocked(failed.Host, began) <= now) {
          probed_[failed.Host] = now;
          probe = true;
        }
      }
      // An answer to the probe wakes every sleeper of the host, this one included.
      if (probe) (*failed.Probe)(wake);
    }
  }
  std::lock_guard lock(mutex_);
  sleepers_.erase(mine);
  if (result) return *result;
  return stop.stop_requested() ? Woken::Stopped : Woken::HostBack;
}

Clock::Duration HostWatch::NextProbeLocked(const std::string& host, Clock::Duration began) const {
  const auto last = probed_.find(host);
  const Clock::Duration since = last == probed_.end() ? began : std::max(began, last->second);
  return since + ProbeInterval;
}

bool WaitToRetry(Clock& clock, Clock::Duration pause, const std::optional<HostRecovery>& recovery,
                 std::stop_token stop) {
  const Clock::Duration deadline = clock.Monotonic() + pause;
  if (!recovery || !recovery->Watch) return clock.SleepUntil(deadline, stop);
  if (recovery->PausedUntil) {
    // The lane sends nothing before its pause ends, so no answer can wake us earlier; its end is
    // the first moment worth trying again.
    const Clock::Duration resume = std::min(deadline, *recovery->PausedUntil);
    if (resume > clock.Monotonic()) return clock.SleepUntil(resume, stop);
    return !stop.stop_requested();
  }
  return recovery->Watch->WaitUntil(clock, *recovery, deadline, stop) != HostWatch::Woken::Stopped;
}

std::optional<HostRecovery> RecoveryOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const PoiSourceError& e) {
    return e.Error().Recovery;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace aislewing::pois
