/*
 * Checks which messages the state publisher sends, to whom and on which tick, by stepping a manual
 * clock and reading what fake seats and bridge windows received. A test connects its clients,
 * calls StartPublisher, raises change events, and then lets ticks run, since a change shows up
 * only when the next tick handles it. Ten ticks make a second, so many expectations depend on the
 * number of ticks run since the start; adding or removing one in the middle of a test shifts the
 * regular states that follow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "StateFixture.hpp"
#include "common/Event.hpp"
#include "hub/StatePublisher.hpp"

namespace aislewing::hub::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Adds a running publisher to the state fixture, with events and counters through which a test can
// prod it and see what it asked for.
class StatePublisherTest : public StateFixture {
 protected:
  // Ends the ticking before the base destructor disposes the sim hub and before the events and
  // callbacks used by the hooks are destroyed. A test may already have stopped the publisher
  // itself, so Stop has to accept a second call.
  ~StatePublisherTest() override {
    if (publisher) publisher->Stop();
  }

  // Providers other than Resolution must be set before this call, because the builder is made
  // here.
  void StartPublisher() {
    providers.Resolution = [this] {
      // Counts requests and hands back an empty pointer; the tests take a count of 0 as proof that
      // no admin state was built.
      ++resolutionAsked;
      return contract::Shared<registry::Resolution>();
    };
    MakeBuilder();
    StatePublisher::Hooks hooks;
    hooks.ResolutionChanged = &resolutionChanged;
    hooks.SafetyChanged = &safetyChanged;
    hooks.BootChanged = &bootChanged;
    // The hook looks up the member on each call, so a test can install or remove a safetyTick
    // after the publisher has started.
    hooks.SafetyTick = [this] {
      if (safetyTick) safetyTick();
    };
    publisher.emplace(simHub, flight, *hub, *builder, clock, std::move(hooks),
                      log.MakeLogger("Aislewing.Bridge.Hub.StatePublisher"));
    publisher->Start();
  }

  /// Lets the publisher run exactly one tick.
  void Tick() { sim::test::StepLoop(clock, StatePublisher::Period); }
  void Ticks(int count) {
    for (int i = 0; i < count; ++i) Tick();
  }

  /// The types a socket received since the last call for it.
  Strings NewTypes(Seat& seat) {
    // Keeps a separate count for each client. With one message already seen, the next call reads
    // from SentAfter(2), skipping the test's own message and the seen one. Reading SentAfter
    // directly does not move the count.
    auto& seen = seen_[&seat];
    const auto sent = seat.SentAfter(1 + seen);  // the first message is the test's own
    seen += sent.size();
    return Types(sent);
  }

  // Filters on the exact category given to the logger in StartPublisher; if the two strings
  // differ, the list stays empty.
  std::vector<LogEntry> Warnings() const {
    std::vector<LogEntry> warnings;
    for (const auto& entry : log.Entries()) {
      if (entry.Level == LogLevel::Warning &&
          entry.Category == "Aislewing.Bridge.Hub.StatePublisher")
        warnings.push_back(entry);
    }
    return warnings;
  }

  static flight::FlightEvent PhaseEvent(const char* from, const char* to) {
    return flight::FlightEvent{"phase", At(10, 0, 0), from, to, "forced"};
  }

  // The hooks hold the addresses of these events, so they are declared before the publisher and
  // outlive it.
  Event<> resolutionChanged;
  Event<> safetyChanged;
  Event<> bootChanged;
  std::function<void()> safetyTick;
  // Atomic because the publisher's ticks write it while the test body reads it.
  std::atomic<int> resolutionAsked{0};
  std::optional<StatePublisher> publisher;

 private:
  std::map<Seat*, std::size_t> seen_;
};

TEST_F(StatePublisherTest, WithoutSourceOrWindowSeatsGetALightStateOnceASecond) {
  // The plan has three route points, so a null route in the state shows that the light form leaves
  // it out, not that there was none to send.
  flight.SetPlan(SamplePlan(ThreeWaypoints()), "SimBrief plan");
  auto seat = Connect();
  StartPublisher();

  Ticks(9);
  EXPECT_EQ(NewTypes(*seat), Strings{});
  Tick();
  const auto sent = seat->SentAfter(1);
  ASSERT_EQ(Types(sent), Strings{"state"});
  const auto message = Decode(sent[0]);
  const auto& body = message.Body.AsObject();
  EXPECT_TRUE(body.Find("route")->IsNull());
  EXPECT_TRUE(body.Find("fit")->IsNull());
  EXPECT_TRUE(body.Find("track")->IsNull());
  EXPECT_FALSE(body.Find("flight")->AsObject().Find("plan")->IsNull());
  Ticks(10);
  // The direct SentAfter read above left the count alone, so the states of ticks 10 and 20 both
  // appear here.
  EXPECT_EQ(NewTypes(*seat), (Strings{"state", "state"}));
  EXPECT_EQ(resolutionAsked, 0) << "no admin state is built without a bridge window";

  // Stopped, nothing more is sent.
  publisher->Stop();
  // Five seconds would cover many ticks, and the raised event would request a state if the
  // publisher still listened.
  clock.Advance(5s);
  flight.CabinChanged().Raise();
  EXPECT_EQ(NewTypes(*seat), Strings{});
}

TEST_F(StatePublisherTest, PositionGoesOutEveryTickAlsoWhilePaused) {
  auto sample = StandSample();
  sample.Paused = true;
  // One sample is delivered, yet three positions are expected: a tick repeats the latest sample
  // whether or not a new one arrived.
  Deliver(sample);
  auto seat = Connect();
  auto window = ConnectAdmin();
  StartPublisher();

  // Three ticks stay short of tick 5, when the window would get its regular admin state.
  Ticks(3);
  const auto sent = seat->SentAfter(1);
  ASSERT_EQ(Types(sent), (Strings{"pos", "pos", "pos"}));
  const auto message = Decode(sent[2]);
  const auto& pos = message.Body.AsObject();
  EXPECT_EQ(pos.Find("t")->AsString(), "2024-06-01T10:00:00+00:00");
  EXPECT_EQ(pos.Find("lat")->NumberText(), "54.3776");
  EXPECT_EQ(pos.Find("altFt")->NumberText(), "489");
  EXPECT_TRUE(pos.Find("paused")->AsBool());
  EXPECT_EQ(NewTypes(*window), Strings{}) << "positions go to seats only";
}

TEST_F(StatePublisherTest, FlightEventsGoToSeatsThenWindowsFollowedByState) {
  auto seat = Connect();
  auto window = ConnectAdmin();
  StartPublisher();
  Ticks(2);
  NewTypes(*seat);
  NewTypes(*window);

  flight.FlightEventRaised().Raise(PhaseEvent("AtGate", "Boarding"));
  flight.FlightEventRaised().Raise(PhaseEvent("Boarding", "DoorsClosed"));
  Tick();

  // Counts from the test's own message, so the expected lists also show that the first two ticks
  // sent nothing. Tick 3 has no regular state due; the events caused both states. Equal texts
  // include the sequence number, which a second encoding would have advanced.
  const auto seatSent = seat->SentAfter(1);
  const auto windowSent = window->SentAfter(1);
  EXPECT_EQ(Types(seatSent), (Strings{"event", "event", "state"}));
  EXPECT_EQ(Types(windowSent), (Strings{"event", "event", "admin-state"}));
  // One encoding each, in the order raised.
  EXPECT_EQ(seatSent[0], windowSent[0]);
  EXPECT_EQ(seatSent[1], windowSent[1]);
  EXPECT_EQ(Decode(seatSent[0]).Body.AsObject().Find("to")->AsString(), "Boarding");
  EXPECT_EQ(Decode(seatSent[1]).Body.AsObject().Find("to")->AsString(), "DoorsClosed");
}

TEST_F(StatePublisherTest, ChangesFlagTheNextTick) {
  flight.SetPlan(SamplePlan(ThreeWaypoints()), "SimBrief plan");
  auto seat = Connect();
  StartPublisher();

  // The eight rows use up ticks 1 to 8, which the tick numbers further down rely on. Two raises
  // before one tick give one snapshot. The row that sets safetyTick raises its change inside the
  // tick and still gets its state in that same tick; the last row must follow it to remove the
  // callback.
  const struct {
    const char* Name;
    std::function<void()> Raise;
    Strings Expected;
  } cases[] = {
      {"source replaced twice",
       [&] {
         simHub.Changed().Raise();
         simHub.Changed().Raise();
       },
       {"snapshot"}},
      {"plan changed", [&] { flight.Changed().Raise(); }, {"snapshot"}},
      {"resolution changed", [&] { resolutionChanged.Raise(); }, {"snapshot"}},
      {"cabin changed", [&] { flight.CabinChanged().Raise(); }, {"state"}},
      {"safety programme changed", [&] { safetyChanged.Raise(); }, {"state"}},
      {"boot skipped", [&] { bootChanged.Raise(); }, {"state"}},
      {"safety programme advanced in the tick",
       [&] { safetyTick = [&] { safetyChanged.Raise(); }; },
       {"state"}},
      {"nothing", [&] { safetyTick = nullptr; }, {}},
  };
  for (const auto& c : cases) {
    c.Raise();
    Tick();
    EXPECT_EQ(NewTypes(*seat), c.Expected) << c.Name;
  }

  Tick();  // tick 9
  EXPECT_EQ(NewTypes(*seat), Strings{});

  // A snapshot is a full build and does not replace the tick's state.
  flight.Changed().Raise();
  Tick();  // tick 10
  // Takes the last two messages, so that the snapshot's route can be decoded after the type check.
  const auto sent = seat->SentAfter(seat->Sent().size() - 2);
  ASSERT_EQ(NewTypes(*seat), (Strings{"snapshot", "state"}));
  EXPECT_EQ(Decode(sent[0]).Body.AsObject().Find("route")->AsArray().size(), 3U);
}

TEST_F(StatePublisherTest, AdminStateWaitsForABridgeWindow) {
  auto seat = Connect();
  StartPublisher();
  Tick();

  flight.CabinChanged().Raise();
  // Covers ticks 2 to 6. The seat's state goes out on tick 2, while the admin state stays
  // requested because nobody can receive it.
  Ticks(5);  // tick 5 too, with nobody to send an admin state to
  EXPECT_EQ(NewTypes(*seat), Strings{"state"});
  EXPECT_EQ(resolutionAsked, 0);

  // The pending request is sent on the window's first tick, then twice a second.
  auto window = ConnectAdmin();
  Tick();  // tick 7
  EXPECT_EQ(NewTypes(*window), Strings{"admin-state"});
  EXPECT_EQ(resolutionAsked, 1);
  Ticks(2);
  EXPECT_EQ(NewTypes(*window), Strings{});
  Tick();  // tick 10
  EXPECT_EQ(NewTypes(*window), Strings{"admin-state"});
  // Runs ticks 11 to 15, with the window's state on 15. The seat's one new state since tick 6 is
  // the regular one of tick 10.
  Ticks(5);
  EXPECT_EQ(NewTypes(*window), Strings{"admin-state"});
  EXPECT_EQ(NewTypes(*seat), Strings{"state"}) << "admin states go to windows only";
}

TEST_F(StatePublisherTest, FailedMessagesAreLoggedOnceAMinuteAndTickingGoesOn) {
  std::atomic<bool> broken{true};
  // NaN has no JSON form, so while broken is set the state fails at encoding, after it has been
  // built.
  providers.Pois = [&](const StateBuilder::TelemetryPtr&, std::optional<double>) {
    pois::PoisState pois;
    if (broken) pois.WidthKm = std::nan("");
    return std::optional<pois::PoisState>(pois);
  };
  Deliver(StandSample());
  auto seat = Connect();
  auto window = ConnectAdmin();
  StartPublisher();

  // The state can't be written; the other messages of the tick still go out.
  flight.CabinChanged().Raise();
  Tick();
  EXPECT_EQ(NewTypes(*seat), Strings{"pos"});
  EXPECT_EQ(NewTypes(*window), Strings{"admin-state"});
  ASSERT_EQ(Warnings().size(), 1U);
  EXPECT_NE(Warnings()[0].Message.find("\"state\""), std::string::npos) << Warnings()[0].Message;
  ASSERT_TRUE(Warnings()[0].ExceptionText);

  flight.CabinChanged().Raise();
  // The state is requested again and fails again on the first of these ticks, but the warning is
  // held back.
  Ticks(3);
  EXPECT_EQ(NewTypes(*seat), (Strings{"pos", "pos", "pos"}));
  EXPECT_EQ(Warnings().size(), 1U) << "reported at most once a minute";

  flight.CabinChanged().Raise();
  // Moves past the logging interval in one jump, so the next failure is reported. Waiting for the
  // sleeper makes sure the loop has finished its ticks before the warnings are counted.
  clock.Advance(StatePublisher::FailureLogInterval);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(Warnings().size(), 2U);

  broken = false;
  flight.CabinChanged().Raise();
  Tick();
  const auto types = NewTypes(*seat);
  ASSERT_FALSE(types.empty());
  // Only the last type is checked, because positions from the clock jump are still unread and come
  // first.
  EXPECT_EQ(types.back(), "state");

  // A sample that can't be written stops neither the flight events nor the ticks.
  auto bad = StandSample();
  bad.Lat = std::numeric_limits<double>::quiet_NaN();
  // The state that follows an event carries the same sample, so it fails together with the
  // position and the event is left alone.
  Deliver(bad);
  flight.FlightEventRaised().Raise(PhaseEvent("AtGate", "Boarding"));
  Tick();
  EXPECT_EQ(NewTypes(*seat), Strings{"event"});
  Deliver(StandSample());
  Tick();
  // A lone position shows that the state which failed one tick earlier is not tried again by
  // itself.
  EXPECT_EQ(NewTypes(*seat), Strings{"pos"});
}

TEST_F(StatePublisherTest, MissedTicksAreNotMadeUp) {
  Deliver(StandSample());
  auto seat = Connect();
  StartPublisher();

  // A stall of a whole second leaves one tick pending besides the one that was due.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One second spans ten periods, yet two positions arrive; the other eight ticks are dropped.
  EXPECT_EQ(NewTypes(*seat), (Strings{"pos", "pos"}));
  Tick();
  EXPECT_EQ(NewTypes(*seat), Strings{"pos"});
}

}  // namespace
}  // namespace aislewing::hub::test
