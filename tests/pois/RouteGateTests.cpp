/*
 * Tests how a gate holds back waiters until it is opened by hand or by its own timer 180 seconds
 * after the latest hold. Waiters block on real threads while time moves only through a manual
 * clock, so a test first waits until those threads and the timer are in place, then advances the
 * clock. Results are read from what Wait returns, the log lines kept by a sink and a count of the
 * opened event. The sink can also run a test's action in the middle of an opening.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "PacedTestSupport.hpp"
#include "pois/RouteGate.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::pois {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Keeps the gate's log lines and lets a test act at the moment one is written: between the
// gate's opening under its lock and the release of its waiters.
class HookSink final : public LogSink {
 public:
  // The hook is taken out under the lock but called after it is released, since a hook that logs
  // would come back into Write and block on the same mutex. The exchange clears it first, so it
  // runs for one line only.
  void Write(const LogEntry& entry) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(entry.Message);
      hook = std::exchange(onNext_, nullptr);
    }
    if (hook) hook();
  }
  void OnNextLine(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onNext_ = std::move(hook);
  }
  // Returns a copy, because the timer thread may add a line while a test is reading.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::function<void()> onNext_;
};

class RouteGateTest : public ::testing::Test {
 protected:
  // With the level at Trace, a comparison of the full message list also shows that nothing else
  // was logged.
  RouteGateTest() {
    logs_.SetMinimumLevel(LogLevel::Trace);
    logs_.AddSink(sink_);
    gate_.Opened.Subscribe([this] { ++opened_; });
  }

  // The async policy forces a thread of its own; a deferred call would not enter Wait until get().
  // The future's destructor blocks until Wait returns, so a test has to open the gate or request a
  // stop before it ends.
  std::future<bool> Waiter(std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, stop] { return gate_.Wait(stop); });
  }

  aislewing::test::ManualClock clock_;
  LogManager logs_;
  std::shared_ptr<HookSink> sink_ = std::make_shared<HookSink>();
  // Atomic because the event is raised on the timer thread as well as on the test's own.
  std::atomic<int> opened_{0};
  // Declared last so that it is destroyed first, while the clock, logs and counter it uses still
  // exist.
  RouteGate gate_{clock_, Logger("Aislewing.Pois.RouteGate", logs_)};
};

TEST_F(RouteGateTest, AHoldOpensItselfAfterThreeMinutes) {
  EXPECT_TRUE(gate_.IsOpen());
  EXPECT_TRUE(gate_.Wait({})) << "an open gate lets a waiter on at once";
  gate_.Hold("the guide to EHAM");
  EXPECT_FALSE(gate_.IsOpen());
  auto waiter = Waiter();
  // A waiter that comes only once the gate is open goes on at once, before the opening's line
  // is written: it must be waiting before the clock moves.
  ASSERT_TRUE(Eventually([this] { return gate_.Waiters() == 1; }));

  // The timer must be asleep on the manual clock before time moves; waiting again after the 179 s
  // step lets it settle before the gate is checked one second short of the limit.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(179s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_FALSE(gate_.IsOpen());
  clock_.Advance(1s);

  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(gate_.IsOpen());
  EXPECT_EQ(sink_->Messages(),
            std::vector<std::string>{"Route POIs: background photos and descriptions start after "
                                     "180 s (waited 3 min for the guide to EHAM; held for the "
                                     "guide to EHAM)"});
  // The timer thread raises the event after it releases the waiters.
  EXPECT_TRUE(Eventually([this] { return opened_ == 1; }));
}

TEST_F(RouteGateTest, ASecondHoldRestartsTheCountAndKeepsItsWaitersWaiting) {
  gate_.Hold("the guide to EHAM");
  auto waiter = Waiter();
  ASSERT_TRUE(Eventually([this] { return gate_.Waiters() == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(100s);
  gate_.Hold("the guide to EPGD");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // This makes 279 s since the first hold, well past its 180 s, but only 179 s since the second.
  // The next second opens the gate, and the log line counts 180 s from the second hold.
  clock_.Advance(179s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_FALSE(gate_.IsOpen()) << "the first hold's deadline has passed without effect";
  clock_.Advance(1s);

  EXPECT_TRUE(waiter.get()) << "the waiter of the first hold goes on at the opening";
  EXPECT_EQ(sink_->Messages(),
            std::vector<std::string>{"Route POIs: background photos and descriptions start after "
                                     "180 s (waited 3 min for the guide to EPGD; held for the "
                                     "guide to EPGD)"});
}

TEST_F(RouteGateTest, OpeningByHandEndsTheHoldOnceAndACancelledWaiterLeavesItHeld) {
  gate_.Open("no flight plan");
  EXPECT_TRUE(sink_->Messages().empty()) << "an open gate does nothing";

  gate_.Hold("the guide to EHAM");
  std::stop_source cancel;
  auto cancelled = Waiter(cancel.get_token());
  auto waiting = Waiter();
  ASSERT_TRUE(Eventually([this] { return gate_.Waiters() == 2; }));
  // Stopping one waiter makes its Wait return false and leaves the gate and the other waiter as
  // they were.
  cancel.request_stop();
  EXPECT_FALSE(cancelled.get());
  EXPECT_FALSE(gate_.IsOpen());

  clock_.Advance(42s);
  gate_.Open("no destination city");
  // The repeat finds the gate open, so the log keeps one line and the event count stays at one.
  gate_.Open("no destination city");
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(sink_->Messages(),
            std::vector<std::string>{"Route POIs: background photos and descriptions start after "
                                     "42 s (no destination city; held for the guide to EHAM)"});
  EXPECT_EQ(opened_, 1);

  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The clock now stands 222 s after the hold, beyond the 180 s at which its timer would have
  // opened the gate.
  clock_.Advance(180s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(opened_, 1) << "the timer of an opened hold does nothing";
}

TEST_F(RouteGateTest, AHoldOrAnOpenWhileAnOpeningReleasesItsWaitersIsNeverLost) {
  // A hold that comes after the gate opened but before its waiters were released holds it.
  gate_.Hold("the guide to EHAM");
  auto waiter = Waiter();
  ASSERT_TRUE(Eventually([this] { return gate_.Waiters() == 1; }));
  // The hook runs inside Open, when its log line is written. The gate is therefore held again
  // before the first waiter is released, yet that waiter must still return true.
  sink_->OnNextLine([this] { gate_.Hold("the guide to LFPG"); });
  gate_.Open("guide ready");
  EXPECT_TRUE(waiter.get()) << "the first hold's waiters go on";
  EXPECT_FALSE(gate_.IsOpen()) << "the new hold stands";

  // A second opening in that moment finds the gate open: one log line, one event.
  sink_->OnNextLine([this] { gate_.Open("guide failed"); });
  gate_.Open("guide ready");
  EXPECT_TRUE(gate_.IsOpen());
  // Two real openings give two lines and two events; the nested Open adds neither, and the first
  // opening's event is raised although a new hold had already begun.
  EXPECT_EQ(sink_->Messages().size(), 2u);
  EXPECT_EQ(opened_, 2);
}

TEST_F(RouteGateTest, TheTimerCarriesOnAfterAFailingHandler) {
  // On a timed opening this handler throws on the timer thread, which must log the failure and
  // still serve the next hold.
  gate_.Opened.Subscribe([] { throw std::runtime_error("handler broke"); });
  for (const char* what : {"the guide to EHAM", "the guide to EPGD"}) {
    gate_.Hold(what);
    auto waiter = Waiter();
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(180s);
    // Waiters are released before the event is raised, so the throwing handler cannot keep this
    // one back.
    EXPECT_TRUE(waiter.get()) << what;
  }
  gate_.Hold("the guide to LFPG");  // the thread is back at its sleep
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One copy is kept because begin() and end() must come from the same vector.
  const auto messages = sink_->Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.find("release timer failed") != std::string::npos;
                          }),
            2);
}

}  // namespace
}  // namespace aislewing::pois
