#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "flight/FlightEvent.hpp"
#include "flight/FlightService.hpp"
#include "hub/ClientHub.hpp"
#include "hub/StateBuilder.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::hub {

/// The background loop that keeps every screen up to date. Every 100 ms it broadcasts what is
/// due, in this order: a full "snapshot" to seats after a structural change, each queued flight
/// "event" to seats and then bridge windows, "pos" to seats while a sample exists, the light
/// "state" to seats once a second or when asked, and "admin-state" to bridge windows twice a
/// second or when asked (only while one is connected). Each message is built and encoded once.
///
/// Other services never call the publisher: its handlers on their change events only set a flag
/// or queue a flight event; all building and sending happens on the publisher's own thread.
///
/// A message that can't be built or encoded (a value that is not finite) is skipped and the loop
/// carries on with the rest of the tick and the next ticks; such failures are logged at most once
/// a minute, so one bad value neither stops the bridge nor floods the log.
///
/// Threading: Start and Stop from the owner's thread; the handlers run on the threads that raise
/// the events and only touch the atomic flags and `eventsMutex_`, which guards the event queue
/// and is never held while calling out. Everything else runs on the loop thread.
class StatePublisher {
 public:
  static constexpr std::chrono::milliseconds Period{100};
  /// Failed messages are reported no more often than this.
  static constexpr std::chrono::seconds FailureLogInterval{60};

  /// The change events and the tick of services outside the core; each may be left empty while
  /// its service does not run.
  struct Hooks {
    /// The resolved IFE changed: a snapshot is due.
    Event<>* ResolutionChanged = nullptr;
    /// The safety-video programme changed: a state is due.
    Event<>* SafetyChanged = nullptr;
    /// The boot setting or its skip counter changed: a state is due.
    Event<>* BootChanged = nullptr;
    /// Lets the safety-video programme advance at the start of each tick; it may raise
    /// SafetyChanged, which then counts for this very tick.
    std::function<void()> SafetyTick;
    /// Writes the summaries of the log lines clients caused past their budget (and of the
    /// failures counted) once their minute is over, at the end of each tick, so that they come
    /// even when no client writes more.
    std::function<void()> ClientLogTick;
  };

  /// Nothing runs until Start. The collaborators must outlive the publisher.
  StatePublisher(sim::SimHub& simHub, flight::FlightService& flight, ClientHub& clients,
                 const StateBuilder& builder, Clock& clock);
  StatePublisher(sim::SimHub& simHub, flight::FlightService& flight, ClientHub& clients,
                 const StateBuilder& builder, Clock& clock, Hooks hooks,
                 Logger logger = Logger("Aislewing.Bridge.Hub.StatePublisher"));
  /// Stops the loop.
  ~StatePublisher();
  StatePublisher(const StatePublisher&) = delete;
  StatePublisher& operator=(const StatePublisher&) = delete;

  /// Subscribes the handlers and starts the loop; the first tick comes one period later. Once;
  /// later calls do nothing.
  void Start();
  /// Ends the loop without further messages, waits for it and removes the handlers.
  void Stop();

 private:
  void Run(std::stop_token stop);
  void Tick();
  /// Runs one step of a tick; a failure is reported and the tick goes on. `what` completes
  /// "couldn't ..." in the report.
  template <typename Step>
  void Guarded(std::string_view what, const Step& step);
  void ReportFailure(std::string_view what, const std::exception* error);
  std::optional<flight::FlightEvent> NextEvent();

  void OnSnapshotChange();
  void OnStateChange();
  void OnFlightEvent(const flight::FlightEvent& event);
  void OnClientsChange();

  sim::SimHub& simHub_;
  flight::FlightService& flight_;
  ClientHub& clients_;
  const StateBuilder& builder_;
  Clock& clock_;
  const Hooks hooks_;
  const Logger logger_;

  std::atomic<bool> snapshotDue_{false};
  std::atomic<bool> stateDue_{false};
  std::atomic<bool> adminDue_{false};

  std::mutex eventsMutex_;
  std::deque<flight::FlightEvent> events_;  ///< guarded by eventsMutex_

  /// Ticks run so far; loop thread only.
  std::int64_t tickCount_ = 0;
  /// Monotonic time of the last failure report, or min() for none yet; loop thread only.
  Clock::Duration lastFailureLog_ = Clock::Duration::min();

  bool started_ = false;
  Event<>::Token simChangedToken_ = 0;
  Event<>::Token flightChangedToken_ = 0;
  Event<>::Token cabinChangedToken_ = 0;
  Event<>::Token resolutionChangedToken_ = 0;
  Event<const flight::FlightEvent&>::Token flightEventToken_ = 0;
  Event<>::Token clientsChangedToken_ = 0;
  Event<>::Token safetyChangedToken_ = 0;
  Event<>::Token bootChangedToken_ = 0;
  std::jthread thread_;
};

}  // namespace aislewing::hub
