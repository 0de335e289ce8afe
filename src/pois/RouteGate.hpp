#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/Cancellation.hpp"
#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"

namespace aislewing::pois {

/// Holds back the background work along the route (photo lookups and downloads, description
/// prefetch) while the destination guide is built. The guide service holds it and opens it when
/// the guide is done; the gate's own timer opens it anyway 180 s after the latest hold.
///
/// Threading: Hold, Open, IsOpen and Wait may be called from any thread. mutex_ guards the
/// current period, the hold's reason, start and number. The gate's one timer thread sleeps on
/// the injected clock until the hold's deadline and is woken by Hold; it catches, logs and
/// carries on after any failure. The log line, the release of waiters and Opened happen after
/// the lock is released.
class RouteGate {
 public:
  static constexpr std::chrono::seconds ReleaseDelay{180};

  /// Starts open.
  explicit RouteGate(Clock& clock, Logger logger = Logger("Aislewing.Pois.RouteGate"));
  /// Stops the timer thread.
  ~RouteGate();
  RouteGate(const RouteGate&) = delete;
  RouteGate& operator=(const RouteGate&) = delete;

  /// Holds the gate (or goes on holding it) for `what`; restarts the 180 s count. Waiters of a
  /// gate already held keep waiting for the same opening.
  void Hold(std::string what);
  /// Opens a held gate; does nothing when it is open.
  void Open(std::string why);
  bool IsOpen() const;
  /// Blocks until the gate is open (true) or `stop` fires first (false).
  bool Wait(std::stop_token stop) const;
  /// Callers blocked in Wait.
  std::size_t Waiters() const;

  /// Raised after each opening of a held gate, with no lock held.
  Event<> Opened;

 private:
  /// One open or held period; waiters of a held period go on when it completes.
  struct Period {
    bool Completed = false;
  };

  void TimerLoop(std::stop_token stop);
  /// Opens the gate if it is still held by hold number `hold`; `why` is the reason.
  void OpenIf(std::optional<std::uint64_t> hold, std::string why);

  Clock& clock_;
  Logger log_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any completed_;
  std::shared_ptr<Period> period_;
  std::string what_;
  Clock::Duration heldSince_{};
  std::uint64_t hold_ = 0;  ///< number of the latest hold; a timer opens only its own hold
  bool timerArmed_ = false;
  mutable std::size_t waiters_ = 0;
  WakeSignal wake_;
  std::jthread timer_;  ///< last: started after every member it uses
};

}  // namespace aislewing::pois
