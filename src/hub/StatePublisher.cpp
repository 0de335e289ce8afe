/*
 * Collects change signals from other threads and turns them into broadcasts on one loop thread.
 * The handlers set atomic flags or queue a flight event; Run wakes once a period and calls Tick,
 * which takes the flags and the queue, has the builder make the bodies and sends them through the
 * client hub. Each step of a tick runs inside Guarded, so a throwing build costs that message and
 * not the loop.
 */
#include "hub/StatePublisher.hpp"

#include <utility>

namespace aislewing::hub {

// Delegates with empty hooks, so no outside event is subscribed, neither tick hook runs and the
// logger is the default one.
StatePublisher::StatePublisher(sim::SimHub& simHub, flight::FlightService& flight,
                               ClientHub& clients, const StateBuilder& builder, Clock& clock)
    : StatePublisher(simHub, flight, clients, builder, clock, Hooks{}) {}

StatePublisher::StatePublisher(sim::SimHub& simHub, flight::FlightService& flight,
                               ClientHub& clients, const StateBuilder& builder, Clock& clock,
                               Hooks hooks, Logger logger)
    : simHub_(simHub),
      flight_(flight),
      clients_(clients),
      builder_(builder),
      clock_(clock),
      hooks_(std::move(hooks)),
      logger_(std::move(logger)) {}

StatePublisher::~StatePublisher() {
  Stop();
}

// The handlers are in place before the thread starts, so a change raised in between is already
// flagged when the first tick comes.
void StatePublisher::Start() {
  if (started_) return;
  started_ = true;
  simChangedToken_ = simHub_.Changed().Subscribe([this] { OnSnapshotChange(); });
  flightChangedToken_ = flight_.Changed().Subscribe([this] { OnSnapshotChange(); });
  cabinChangedToken_ = flight_.CabinChanged().Subscribe([this] { OnStateChange(); });
  if (hooks_.ResolutionChanged != nullptr) {
    resolutionChangedToken_ = hooks_.ResolutionChanged->Subscribe([this] { OnSnapshotChange(); });
  }
  flightEventToken_ = flight_.FlightEventRaised().Subscribe(
      [this](const flight::FlightEvent& event) { OnFlightEvent(event); });
  clientsChangedToken_ = clients_.Changed().Subscribe([this] { OnClientsChange(); });
  if (hooks_.SafetyChanged != nullptr) {
    safetyChangedToken_ = hooks_.SafetyChanged->Subscribe([this] { OnStateChange(); });
  }
  if (hooks_.BootChanged != nullptr) {
    bootChangedToken_ = hooks_.BootChanged->Subscribe([this] { OnStateChange(); });
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

// The loop is joined first, so no tick is running when the handlers are removed. Must not be
// called on the loop thread, which can't join itself.
void StatePublisher::Stop() {
  if (!started_) return;
  started_ = false;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // The handlers point at this publisher, which may go before the services that raise them.
  simHub_.Changed().Unsubscribe(simChangedToken_);
  flight_.Changed().Unsubscribe(flightChangedToken_);
  flight_.CabinChanged().Unsubscribe(cabinChangedToken_);
  if (hooks_.ResolutionChanged != nullptr) {
    hooks_.ResolutionChanged->Unsubscribe(resolutionChangedToken_);
  }
  flight_.FlightEventRaised().Unsubscribe(flightEventToken_);
  clients_.Changed().Unsubscribe(clientsChangedToken_);
  if (hooks_.SafetyChanged != nullptr) hooks_.SafetyChanged->Unsubscribe(safetyChangedToken_);
  if (hooks_.BootChanged != nullptr) hooks_.BootChanged->Unsubscribe(bootChangedToken_);
}

void StatePublisher::Run(std::stop_token stop) {
  const Clock::Duration start = clock_.Monotonic();
  // Ticks fall on start + n periods. A tick that overruns leaves at most one tick pending, which
  // runs at once; the ticks it missed are not made up.
  std::int64_t next = 1;
  while (clock_.SleepUntil(start + next * Period, stop)) {
    // The outer guard catches what is thrown between the guarded steps of a tick; an exception
    // that left the thread function would end the process.
    Guarded("finish a tick", [this] { Tick(); });
    const std::int64_t passed = (clock_.Monotonic() - start) / Period;
    // If tick 1 is due at 100 ms and ends at 130, passed is 1 and tick 2 follows at 200. If it
    // ends at 350, passed is 3: tick 2 is dropped, tick 3 runs at once as its time has gone by,
    // and tick 4 is back on the grid at 400.
    next = passed > next ? passed : next + 1;
  }
}

void StatePublisher::Tick() {
  ++tickCount_;
  if (hooks_.SafetyTick) Guarded("advance the safety-video programme", hooks_.SafetyTick);

  // Each flag is cleared before its message is built, so a change signalled meanwhile is sent
  // again on the next tick.
  if (snapshotDue_.exchange(false)) {
    Guarded("send \"snapshot\"", [this] { clients_.Broadcast(builder_.SnapshotMessage(), false); });
  }

  bool stateDue = stateDue_.exchange(false) || tickCount_ % 10 == 0;
  // Drains the queue, including events added meanwhile. Each event also makes a "state" due in
  // this same tick, so the seats get the state that goes with it. The event has left the queue
  // before it is sent, so a failing one can't block those behind it.
  while (auto event = NextEvent()) {
    stateDue = true;
    Guarded("send \"event\"", [&] {
      const auto message = clients_.Encode("event", *event);
      clients_.Broadcast(message, false);
      clients_.Broadcast(message, true);
    });
  }

  Guarded("send \"pos\"", [this] {
    if (const auto position = builder_.Position()) {
      clients_.Broadcast(clients_.Encode("pos", *position), false);
    }
  });

  if (stateDue) {
    Guarded("send \"state\"", [this] {
      clients_.Broadcast(clients_.Encode("state", builder_.BuildState(false)), false);
    });
  }

  // Without a bridge window the admin state is not built, and a pending request stays pending.
  if ((tickCount_ % 5 == 0 || adminDue_.load()) && clients_.AdminClientCount() > 0) {
    // Cleared before the build, so a request raised while the message is being made is kept for
    // the next tick.
    adminDue_.store(false);
    Guarded("send \"admin-state\"",
            [this] { clients_.Broadcast(builder_.AdminStateMessage(), true); });
  }
  if (hooks_.ClientLogTick) Guarded("write the client log's summaries", hooks_.ClientLogTick);
}

template <typename Step>
void StatePublisher::Guarded(std::string_view what, const Step& step) {
  try {
    step();
  } catch (const std::exception& error) {
    ReportFailure(what, &error);
  } catch (...) {
    ReportFailure(what, nullptr);
  }
}

void StatePublisher::ReportFailure(std::string_view what, const std::exception* error) {
  const Clock::Duration now = clock_.Monotonic();
  // The test for min() comes first because subtracting min() from a time would overflow. All steps
  // share this one limit: after a report at 5 s, a failure at 64 s is dropped and one at 65 s is
  // logged. A dropped failure does not move the time, so steady failures still get their report
  // each minute.
  if (lastFailureLog_ != Clock::Duration::min() && now - lastFailureLog_ < FailureLogInterval) {
    return;
  }
  lastFailureLog_ = now;
  constexpr std::string_view message =
      "The state publisher couldn't {Step}; it keeps ticking and reports further failures at most "
      "once a minute";
  if (error != nullptr) {
    logger_.Warn(*error, message, what);
  } else {
    logger_.Warn(message, what);
  }
}

// Takes the oldest event under the lock and returns it by value, so encoding and sending happen
// with the lock released and handlers are not held up.
std::optional<flight::FlightEvent> StatePublisher::NextEvent() {
  std::lock_guard lock(eventsMutex_);
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void StatePublisher::OnSnapshotChange() {
  snapshotDue_.store(true);
  adminDue_.store(true);
}

void StatePublisher::OnStateChange() {
  stateDue_.store(true);
  adminDue_.store(true);
}

// The event is copied because the loop reads it after this call has returned. No state flag is
// needed, since Tick makes a state due for each event it takes.
void StatePublisher::OnFlightEvent(const flight::FlightEvent& event) {
  {
    std::lock_guard lock(eventsMutex_);
    events_.push_back(event);
  }
  adminDue_.store(true);
}

void StatePublisher::OnClientsChange() {
  adminDue_.store(true);
}

}  // namespace aislewing::hub
