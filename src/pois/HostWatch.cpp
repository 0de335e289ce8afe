#include "pois/HostWatch.hpp"

#include <algorithm>
#include <exception>
#include <stop_token>

#include "pois/PoiSourceError.hpp"

namespace aislewing::pois {

const std::shared_ptr<HostWatch>& HostWatch::Process() {
  static const auto watch = std::make_shared<HostWatch>();
  return watch;
}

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

HostWatch::Woken HostWatch::WaitUntil(Clock& clock, const std::string& host, std::uint64_t seen,
                                      Clock::Duration deadline, std::stop_token stop) {
  std::list<Sleeper>::iterator mine;
  {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(host);
    if (found != answers_.end() && found->second > seen) return Woken::HostBack;
    mine = sleepers_.insert(sleepers_.end(), Sleeper{host, std::stop_source()});
  }
  const std::stop_token wake = mine->Wake.get_token();
  std::optional<Woken> result;
  {
    // The caller's stop reaches the sleep through the sleeper's own source.
    const std::stop_callback forward(stop, [&] { mine->Wake.request_stop(); });
    if (clock.SleepUntil(deadline, wake)) {
      result = Woken::Deadline;
    }
  }
  std::lock_guard lock(mutex_);
  sleepers_.erase(mine);
  if (result) return *result;
  return stop.stop_requested() ? Woken::Stopped : Woken::HostBack;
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
  return recovery->Watch->WaitUntil(clock, recovery->Host, recovery->AnswersSeen, deadline, stop) !=
         HostWatch::Woken::Stopped;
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
