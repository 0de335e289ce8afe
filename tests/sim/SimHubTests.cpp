/*
 * Drives a SimHub through source switches, failures, recording and disposal. Time is a ManualClock
 * that moves only when a test moves it, so ages, file names and run loops are predictable. Tests
 * either push samples by hand through a FakeSource or let a real mock or replay source run and
 * step its loop one tick at a time. What the hub did is then read from its current source, latest
 * sample and connection, from the log, from the fake's start and disposal counters, and from the
 * number of change events.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "sim/MockSimSource.hpp"
#include "sim/SimHub.hpp"
#include "sim/SimTestSupport.hpp"
#include "sim/TraceFiles.hpp"
#include "sim/TraceReplaySource.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDir.hpp"

namespace aislewing::sim {
namespace {

using aislewing::test::CapturedLog;
using aislewing::test::TempDir;
using test::FakeSource;
using test::ManualClock;
using test::SampleLog;
using test::StepLoop;

// Member order matters: the hub is built from the folder, clock and log, so they are declared
// before it and outlive it. The change counter is destroyed before the hub, which is why the
// destructor unsubscribes first; otherwise a late change event would write to a dead counter.
class SimHubTest : public ::testing::Test {
 protected:
  SimHubTest() {
    changedToken_ = hub_.Changed().Subscribe([this] { ++changed_; });
  }
  ~SimHubTest() override { hub_.Changed().Unsubscribe(changedToken_); }

  /// Installs a fake source and returns it.
  std::shared_ptr<FakeSource> UseFake(std::string name = "Fake source") {
    auto source = std::make_shared<FakeSource>(std::move(name));
    // The factory hands over a source the test also holds, so the test can still send through it
    // and read its counters after the hub has switched away.
    hub_.Switch([source] { return source; });
    return source;
  }

  TempDir dir_;
  ManualClock clock_;
  CapturedLog log_;
  SimHub hub_{dir_.Path() / "traces", clock_, log_.MakeLogger("SimHub")};
  // Atomic because a switch may run on another thread, as in the concurrent switch test.
  std::atomic<int> changed_{0};
  Event<>::Token changedToken_ = 0;
};

TEST_F(SimHubTest, StartsWithoutASource) {
  EXPECT_EQ(hub_.Current(), nullptr);
  EXPECT_EQ(hub_.Latest(), nullptr);
  EXPECT_EQ(hub_.Connection(), SimConnection::Disconnected);
  EXPECT_EQ(hub_.Scenario(), MockScenario::BuiltIn());
  EXPECT_TRUE(hub_.TraceDir().is_absolute());
}

TEST_F(SimHubTest, SwitchesFromMockToReplayToNone) {
  // Subscribed to the hub and not to a source, so this one log goes on collecting across the
  // switches below.
  SampleLog forwarded(hub_.TelemetryReceived());
  hub_.UseMock();
  ASSERT_NE(hub_.Current(), nullptr);
  EXPECT_EQ(hub_.Current()->Kind(), SimSourceKind::Mock);
  EXPECT_EQ(hub_.Connection(), SimConnection::Connecting) << "started, no sample yet";
  EXPECT_TRUE(log_.Contains("Sim source: Mock flight EPGD \u2192 EHAM"));
  StepLoop(clock_);
  ASSERT_NE(hub_.Latest(), nullptr);
  EXPECT_EQ(hub_.Connection(), SimConnection::Connected);
  EXPECT_EQ(forwarded.Count(), 1u);
  EXPECT_EQ(test::SampleJson(*hub_.Latest()), test::SampleJson(forwarded.Last()));

  const std::string trace = hub_.StartRecording();
  for (int i = 0; i < 4; ++i) StepLoop(clock_);
  hub_.StopRecording();
  EXPECT_EQ(hub_.Recorder(), nullptr);

  hub_.UseReplay(trace);
  ASSERT_NE(hub_.Current(), nullptr);
  EXPECT_EQ(hub_.Current()->Kind(), SimSourceKind::Replay);
  EXPECT_EQ(hub_.Latest(), nullptr) << "a switch clears the latest sample";
  StepLoop(clock_);
  ASSERT_NE(hub_.Latest(), nullptr);
  // Index 1, because sample 0 was sent before the recording began.
  EXPECT_EQ(hub_.Latest()->SimTimeUtc, forwarded.Samples()[1].SimTimeUtc)
      << "the first recorded sample";

  hub_.Switch(nullptr);
  EXPECT_EQ(hub_.Current(), nullptr);
  EXPECT_EQ(hub_.Latest(), nullptr);
  EXPECT_EQ(hub_.Connection(), SimConnection::Disconnected);
  // A source's run loop sleeps on this clock, so a sleeper left over here would mean that a
  // replaced source is still running.
  EXPECT_EQ(clock_.Sleepers(), 0u) << "the replay's loop has ended";
  // One for each switch: mock, replay and none. Starting and stopping the recording adds nothing.
  EXPECT_EQ(changed_, 3);
}

TEST_F(SimHubTest, UseMockFliesTheGivenScenarioOnItsDate) {
  // Copied by value, so that setting the date leaves the scenario returned by Reversed() undated,
  // which the second half of the test needs.
  MockScenario dated = *MockScenario::Reversed();
  dated.Date = 738'000;
  hub_.UseMock(std::make_shared<const MockScenario>(dated));
  const auto mock = std::dynamic_pointer_cast<MockSimSource>(hub_.Current());
  ASSERT_NE(mock, nullptr);
  EXPECT_EQ(mock->Scenario()->Id, "eham-epgd");
  EXPECT_EQ(mock->StartDay(), 738'000);

  hub_.SetScenario(MockScenario::Reversed());
  hub_.UseMock();
  const auto today = std::dynamic_pointer_cast<MockSimSource>(hub_.Current());
  EXPECT_EQ(today->Scenario(), MockScenario::Reversed());
  // Without a date the flight starts on the clock's UTC day. Dividing ticks by ticks per day drops
  // the time of day and gives a whole day number, the same scale as the 738'000 above.
  EXPECT_EQ(today->StartDay(), clock_.UtcNow().UtcTicks() / DateTimeOffset::TicksPerDay);
}

TEST_F(SimHubTest, FailedSwitchLeavesNoSourceAndStillAnnouncesIt) {
  auto old = UseFake();
  old->Send(SimTelemetry{});
  ASSERT_NE(hub_.Latest(), nullptr);
  // Reset after the setup switch, so the counts below are failures alone: 1 after the MSFS
  // attempt, 2 after the path outside the folder, 4 after the FIFO and the folder.
  changed_ = 0;

  try {
    hub_.UseMsfs([](const SimAircraft*) { return std::vector<std::string>{}; },
                 [](const SimAircraft*) { return 4; });
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The MSFS source isn't available in this build.");
  }
  EXPECT_EQ(old->disposals, 1);
  EXPECT_EQ(hub_.Current(), nullptr);
  EXPECT_EQ(hub_.Latest(), nullptr);
  EXPECT_EQ(hub_.Connection(), SimConnection::Disconnected);
  EXPECT_EQ(changed_, 1);

  // The fake can still raise its event after disposal, so a sample that got through here would
  // show in Latest().
  old->Send(SimTelemetry{});
  EXPECT_EQ(hub_.Latest(), nullptr) << "the old source is unsubscribed";

  try {
    hub_.UseReplay("../x.awbtrace.gz");
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Not a trace file in the trace folder");
  }
  EXPECT_EQ(hub_.Current(), nullptr);
  EXPECT_EQ(changed_, 2);

  // A FIFO named like a trace is refused at once, never waited on under the switch lock.
  std::filesystem::create_directories(dir_.Path() / "traces");
  ASSERT_EQ(::mkfifo((dir_.Path() / "traces" / "x.awbtrace.gz").c_str(), 0600), 0);
  // A folder with a trace's name is the second kind of entry that is not a regular file.
  std::filesystem::create_directories(dir_.Path() / "traces" / "d.awbtrace.gz");
  for (const char* name : {"x.awbtrace.gz", "d.awbtrace.gz"}) {
    try {
      hub_.UseReplay(name);
      FAIL() << "no error for " << name;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Not a trace file in the trace folder");
    }
  }
  EXPECT_EQ(changed_, 4);
  UseFake();  // the hub still switches after failures
  EXPECT_NE(hub_.Current(), nullptr);
}

TEST_F(SimHubTest, MsfsSwitchUsesTheInjectedFactory) {
  std::shared_ptr<FakeSource> made;
  // A hub of its own, because the MSFS factory is passed to the constructor and the fixture's hub
  // is built without one.
  SimHub hub(
      dir_.Path(), clock_, log_.MakeLogger(),
      [&made](SimHub::WatchedLVarsFunction watched, SimHub::DoorCountFunction doors, Logger) {
        // The expectations in this factory run inside UseMsfs and call both functions, which
        // proves that the ones given to UseMsfs arrive here unchanged.
        const SimAircraft aircraft{"T", "A320", "X", "L", 2, std::nullopt};
        EXPECT_EQ(watched(&aircraft), std::vector<std::string>{"L:X"});
        EXPECT_EQ(doors(&aircraft), 4);
        made = std::make_shared<FakeSource>("MSFS 2024", SimSourceKind::Msfs);
        return made;
      });
  hub.UseMsfs([](const SimAircraft*) { return std::vector<std::string>{"L:X"}; },
              [](const SimAircraft*) { return 4; });
  EXPECT_EQ(hub.Current(), made);
  // The factory only builds the source; the one start comes from the hub.
  EXPECT_EQ(made->starts, 1);
}

TEST_F(SimHubTest, ConnectionGoesStaleAfterThreeSecondsWithoutSamples) {
  auto source = UseFake();
  EXPECT_EQ(hub_.Connection(), SimConnection::Connecting);
  source->Send(SimTelemetry{});
  EXPECT_EQ(hub_.Connection(), SimConnection::Connected);
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(hub_.Connection(), SimConnection::Connected) << "exactly 3 s is still fresh";
  // The smallest step past the limit, one DateTimeOffset tick, makes the sample stale: the age
  // must exceed 3 s, not just reach it.
  clock_.Advance(std::chrono::nanoseconds(100));
  EXPECT_EQ(hub_.Connection(), SimConnection::Stale);
  source->Send(SimTelemetry{});
  EXPECT_EQ(hub_.Connection(), SimConnection::Connected);
  // The last sample is still fresh at this point, so Disconnected can only come from the source
  // itself.
  source->connection = SimConnection::Disconnected;
  EXPECT_EQ(hub_.Connection(), SimConnection::Disconnected) << "the source's own state wins";
}

TEST_F(SimHubTest, RecordsTheRunningSource) {
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          hub_.StartRecording();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "No sim source to record");
          throw;
        }
      },
      std::runtime_error);

  auto source = UseFake("Recorded source");
  const std::string first = hub_.StartRecording();
  // The file name carries the source's kind, "mock" for a default fake; its display name goes into
  // the trace header instead.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{8}-\d{6}-mock\.awbtrace\.gz)"))) << first;
  const auto recorder = hub_.Recorder();
  ASSERT_NE(recorder, nullptr);
  EXPECT_EQ(recorder->Path(), hub_.TraceDir() / first);
  EXPECT_TRUE(log_.Contains("Recording to " + recorder->Path().string()));

  source->Send(SimTelemetry{});
  // Longer than the recorder's minimum spacing of 100 ms, so both samples become frames.
  clock_.Advance(std::chrono::milliseconds(150));
  source->Send(SimTelemetry{});
  EXPECT_EQ(recorder->Frames(), 2);

  // Starting again while a recording runs ends that one first, which the log line and the readable
  // first file below confirm.
  const std::string second = hub_.StartRecording();
  // 12 is the length of ".awbtrace.gz", so a name ending in "-mock.awbtrace.gz" becomes one ending
  // in "-mock-2.awbtrace.gz".
  EXPECT_EQ(second, first.substr(0, first.size() - 12) + "-2.awbtrace.gz")
      << "a second recording in the same second keeps the first";
  EXPECT_TRUE(log_.Contains("Recorded 2 frames to " + recorder->Path().string()));
  const auto [header, frames] = TraceFiles::Read(hub_.TraceDir() / first);
  EXPECT_EQ(header.SourceName, "Recorded source");
  EXPECT_EQ(frames.size(), 2u);

  UseFake();
  EXPECT_EQ(hub_.Recorder(), nullptr) << "a switch ends the recording";
  EXPECT_EQ(TraceFiles::List(hub_.TraceDir()).size(), 2u);
}

// The first switch is held inside its factory while a second thread calls Switch. The hub must
// finish the first switch completely before it runs the second factory.
TEST_F(SimHubTest, ConcurrentSwitchesRunOneAfterTheOther) {
  std::promise<void> firstEntered;
  std::promise<void> releaseFirst;
  auto release = releaseFirst.get_future().share();
  // Guards the list, which both switching threads and the test thread write to.
  std::mutex orderMutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(orderMutex);
    order.push_back(std::move(what));
  };
  auto firstSource = std::make_shared<FakeSource>("first");
  auto secondSource = std::make_shared<FakeSource>("second");

  std::thread first([&] {
    hub_.Switch([&]() -> std::shared_ptr<ISimSource> {
      note("first factory");
      firstEntered.set_value();
      release.wait();
      return firstSource;
    });
  });
  firstEntered.get_future().wait();
  std::promise<void> secondCalling;
  std::thread second([&] {
    secondCalling.set_value();
    hub_.Switch([&]() -> std::shared_ptr<ISimSource> {
      // The start count tells whether the first switch got as far as starting its source, so this
      // also fails if only the factories were serialised.
      note(firstSource->starts == 1 ? "second factory after first start"
                                    : "second factory during first switch");
      return secondSource;
    });
  });
  // Set just before the second Switch call. The expected order holds whether or not that thread is
  // already waiting for its turn.
  secondCalling.get_future().wait();
  note("release");
  releaseFirst.set_value();
  first.join();
  second.join();

  EXPECT_EQ(order, (std::vector<std::string>{"first factory", "release",
                                             "second factory after first start"}));
  EXPECT_EQ(changed_, 2);
  EXPECT_EQ(hub_.Current(), secondSource);
  EXPECT_EQ(firstSource->disposals, 1);
}

TEST_F(SimHubTest, DisposeStopsEverythingOnce) {
  auto source = UseFake();
  hub_.StartRecording();
  hub_.Dispose();
  hub_.Dispose();
  EXPECT_EQ(source->disposals, 1);
  EXPECT_EQ(hub_.Recorder(), nullptr);
  // Unlike Switch(nullptr), disposal keeps the pointer, so a caller can still ask for the source
  // afterwards.
  EXPECT_EQ(hub_.Current(), source) << "the source stays referenced";
}

}  // namespace
}  // namespace aislewing::sim
