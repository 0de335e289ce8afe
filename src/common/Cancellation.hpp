#pragma once

#include <mutex>
#include <stop_token>

#include "common/Clock.hpp"

namespace aislewing {

/// Cancellation in the bridge is the standard stop machinery: an owner holds a stop source
/// (usually inside its std::jthread) and hands out stop tokens; waits end early when their token
/// is stopped.
using CancellationSource = std::stop_source;
using CancellationToken = std::stop_token;

/// A stop source that is stopped as soon as either of two tokens is (or by hand), for work that
/// must end both when its owner stops and when the caller gives up.
///
/// Threading: Token and RequestStop may be called from any thread.
class LinkedStop {
 public:
  LinkedStop(std::stop_token first, std::stop_token second)
      : firstLink_(std::move(first), Requester{source_}),
        secondLink_(std::move(second), Requester{source_}) {}
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  void RequestStop() { source_.request_stop(); }

 private:
  struct Requester {
    std::stop_source Source;
    void operator()() const noexcept { Source.request_stop(); }
  };

  std::stop_source source_;  // declared before the links, which copy it
  std::stop_callback<Requester> firstLink_;
  std::stop_callback<Requester> secondLink_;
};

/// Why a WakeSignal wait ended.
enum class WakeReason { Deadline, Notified, Stopped };

/// A poke for a background loop that otherwise sleeps on the injected clock until a deadline:
/// Notify ends the current (or the next) wait early. Several notifications before a wait count
/// once. Built on stop tokens so that it works with every Clock, the manual one of the tests
/// included.
///
/// Threading: Notify may be called from any thread; one loop thread waits.
class WakeSignal {
 public:
  void Notify() {
    std::lock_guard lock(mutex_);
    pending_.request_stop();
  }

  /// Sleeps on `clock` until `deadline`, a notification or `stop`, and consumes the
  /// notification. Stop wins over the others.
  WakeReason WaitUntil(Clock& clock, Clock::Duration deadline, std::stop_token stop) {
    std::stop_token poke;
    {
      std::lock_guard lock(mutex_);
      poke = pending_.get_token();
    }
    if (!poke.stop_requested() && !stop.stop_requested()) {
      LinkedStop linked(stop, poke);
      clock.SleepUntil(deadline, linked.Token());
    }
    if (stop.stop_requested()) return WakeReason::Stopped;
    std::lock_guard lock(mutex_);
    if (pending_.stop_requested()) {
      pending_ = std::stop_source();
      return WakeReason::Notified;
    }
    return WakeReason::Deadline;
  }

 private:
  std::mutex mutex_;
  std::stop_source pending_;  ///< stopped while a notification waits to be consumed
};

}  // namespace aislewing
