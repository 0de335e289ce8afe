#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/FakeSim.hpp"
#include "sim/MsfsSimSource.hpp"
#include "sim/SimHub.hpp"
#include "sim/SimTestSupport.hpp"
#include "sim/TraceRecorder.hpp"
#include "support/CapturedLog.hpp"
#include "support/CapturingSink.hpp"
#include "support/TempDir.hpp"

namespace aislewing::sim::test {
namespace {

using namespace std::chrono_literals;

/// The variables of a flight in view, as the stand-in's "set" member, with `more` members added.
std::string Flight(const std::string& more = "") {
  // Returns members without the surrounding braces. A name in `more` that is already listed here
  // appears twice in the object; the door and engine test counts on the later value being used, as
  // with NUMBER OF ENGINES.
  return R"("PLANE LATITUDE": 47.5, "PLANE LONGITUDE": -122.25, "PLANE ALTITUDE": 1200,
            "ZULU TIME": 3600, "ZULU DAY OF YEAR": 100, "ZULU YEAR": 2024,
            "SIMULATION RATE": 1, "CAMERA STATE": 2, "TITLE": "A", "NUMBER OF ENGINES": 2)" +
         (more.empty() ? "" : ", " + more);
}

/// Hands every entry to a function of the test, on the thread that logs it.
class MsfsLogHook final : public LogSink {
 public:
  explicit MsfsLogHook(std::function<void(const LogEntry&)> hook) : hook_(std::move(hook)) {}
  void Write(const LogEntry& entry) override { hook_(entry); }

 private:
  std::function<void(const LogEntry&)> hook_;
};

/// The position of the first message that begins with `start`, or the count when none does.
std::size_t FirstMessage(const std::vector<std::string>& messages, const std::string& start) {
  // rfind with position 0 can match only at the start of a message, so this is a prefix test. A
  // missing message gives the count and so compares as later than any logged one; check its
  // presence separately before comparing positions.
  std::size_t i = 0;
  while (i < messages.size() && messages[i].rfind(start, 0) != 0) ++i;
  return i;
}

class MsfsSimSourceTest : public ::testing::Test {
 protected:
  // Disposing first is essential: mutex_ and changed_ are declared after source_, so they would be
  // destroyed before it while its run loop could still raise ClientClosed, whose handler uses
  // both. source_ is null when a test ends before Start.
  ~MsfsSimSourceTest() override {
    if (source_) source_->Dispose();
    samples_.reset();
  }

  /// Starts a source on `script`, logging to `logger` when given (else to log_).
  void Start(const std::string& script, std::optional<Logger> logger = std::nullopt) {
    FakeSim::Play(script);
    // A test may call Start more than once. The old sample log is subscribed to the old source, so
    // it goes before the assignment below destroys that source.
    samples_.reset();
    source_ = std::make_unique<MsfsSimSource>(
        [this](const SimAircraft* aircraft) {
          // Until an aircraft is known the source passes null, and the answers are no variables
          // and one door; afterwards it gets watched_ and doors_, which a test sets before Start.
          return aircraft ? watched_ : std::vector<std::string>{};
        },
        [this](const SimAircraft* aircraft) {
          if (beforeDoors_) beforeDoors_();
          return aircraft ? doors_ : 1;
        },
        logger ? std::move(*logger) : log_.MakeLogger(), clock_,
        [] { return std::shared_ptr<SimConnectClient>(FakeSim::NewClient(Logger("Test"))); });
    samples_ = std::make_unique<SampleLog>(source_->TelemetryReceived());
    source_->ClientClosed().Subscribe([this] {
      std::lock_guard lock(mutex_);
      ++closed_;
      changed_.notify_all();
    });
    source_->ClientOpened().Subscribe([this](const std::shared_ptr<SimConnectClient>&) {
      std::lock_guard lock(mutex_);
      ++opened_;
    });
    source_->Start();
    Settle();
  }

  /// Waits until the stand-in's messages are handled and the run loop sleeps again.
  void Settle() {
    // The first wait lets the loop finish its own work, and Idle then lets the messages be
    // handled. Their handlers can set the loop going again, hence the second wait.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    FakeSim::Idle();
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  /// Moves both clocks by `span` and runs one simulator frame.
  void Frame(std::chrono::milliseconds span = 50ms) {
    // The source's clock moves first, so the data of the frame is handled at the new time. The
    // other way round, the 50 ms throttle would still measure from the old one.
    clock_.Advance(span);
    FakeSim::Step(static_cast<double>(span.count()));
    Settle();
  }

  // Waits in real time, up to 10 s, since the manual clock stands still meanwhile. closed_ is
  // never reset, so `count` is a total for the test. The final wait leaves the loop asleep before
  // its retry, where the next 5 s advance can reach it.
  void WaitClosed(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return closed_ >= count; }));
    lock.unlock();
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  /// ClientOpened and ClientClosed raised so far.
  std::pair<int, int> OpenedClosed() {
    std::lock_guard lock(mutex_);
    return {opened_, closed_};
  }

  ManualClock clock_;
  aislewing::test::CapturedLog log_;
  std::vector<std::string> watched_;
  int doors_ = 1;
  /// Runs on the run loop in the session set-up, between its library calls.
  std::function<void()> beforeDoors_;
  std::unique_ptr<MsfsSimSource> source_;
  std::unique_ptr<SampleLog> samples_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int closed_ = 0;
  int opened_ = 0;
  LogManager hookedLog_;  ///< for a test that acts on what the source logs
};

TEST_F(MsfsSimSourceTest, WaitsForTheSimulatorAndRetriesEveryFiveSeconds) {
  Start(R"({"refuseOpens": 1, "open": {"name": "KittyHawk"}})");
  EXPECT_EQ(source_->Connection(), SimConnection::Connecting);
  EXPECT_EQ(source_->Name(), "MSFS 2024 (waiting for the sim)");
  EXPECT_EQ(FakeSim::Connections(), 0);
  // Just short of the 5 s retry: 4.9 s must not open a connection, and the further 100 ms must.
  clock_.Advance(4900ms);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(FakeSim::Connections(), 0);
  clock_.Advance(100ms);
  Settle();
  EXPECT_EQ(FakeSim::Connections(), 1);
  // A refused open began no session, so none ended.
  EXPECT_EQ(OpenedClosed(), std::make_pair(1, 0));
  EXPECT_EQ(source_->Connection(), SimConnection::Connected);
  EXPECT_EQ(source_->Name(), "MSFS 2020");
  EXPECT_NE(source_->Client(), nullptr);
  // Connected, but no sample has arrived yet, so whether a flight is loaded is still unknown
  // rather than false.
  EXPECT_EQ(source_->FlightLoaded(), std::nullopt);
}

TEST(MsfsSimSource, DisplayNames) {
  const std::pair<const char*, const char*> cases[] = {{"SunRise", "MSFS 2024"},
                                                       {"KittyHawk", "MSFS 2020"},
                                                       {"Flight Simulator 2024", "MSFS 2024"},
                                                       {"Prepar3D", "Prepar3D"}};
  for (const auto& [app, name] : cases) EXPECT_EQ(MsfsSimSource::DisplayName(app), name) << app;
}

TEST(MsfsSimSource, CameraStatesByEdition) {
  struct Case {
    int Camera;
    bool Is2020;
    bool Previous;
    bool FlightView;
  };
  // View 14 keeps the previous answer in the 2024 edition, but in 2020 it is no flight view even
  // after a yes. Views 10 and 34 are flight views in 2020 and not in 2024, against the previous
  // answer in each row. View 2 counts even after a no.
  const Case cases[] = {
      {14, false, true, true},  {14, false, false, false}, {34, false, true, false},
      {14, true, true, false},  {34, true, false, true},   {2, false, false, true},
      {10, false, true, false}, {10, true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MsfsSimSource::IsFlightView(c.Camera, c.Is2020, c.Previous), c.FlightView)
        << c.Camera << (c.Is2020 ? " 2020" : " 2024") << " previous " << c.Previous;
  }
}

TEST(MsfsSimSource, SimClock) {
  struct Case {
    double Seconds, Day, Year;
    const char* Expected;
  };
  // The fallback year passed in is 2026. Days and seconds out of range go to the nearest valid
  // value: day 400 becomes 366 in 2024 and 365 in 2023, day 0 becomes 1, and 90000 s becomes
  // 86399.999, so the date does not roll over. NaN gives the fallback year, day 1 and midnight. In
  // the last row day 59.5 rounds to 60, which is 29 February in a leap year, and year 2024.5
  // rounds to 2024.
  const Case cases[] = {
      {3600, 100, 2500, "2026-04-10T01:00:00+00:00"},  // year out of range: the current year
      {0, 400, 2024, "2024-12-31T00:00:00+00:00"},     // leap year
      {0, 400, 2023, "2023-12-31T00:00:00+00:00"},
      {0, 0, 2023, "2023-01-01T00:00:00+00:00"},
      {90000, 1, 2023, "2023-01-01T23:59:59.999+00:00"},
      {NAN, NAN, NAN, "2026-01-01T00:00:00+00:00"},
      {12.5, 59.5, 2024.5, "2024-02-29T00:00:12.5+00:00"},  // ties to even
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MsfsSimSource::SimClock(c.Seconds, c.Day, c.Year, 2026).ToWireString(), c.Expected)
        << c.Seconds << " " << c.Day << " " << c.Year;
  }
}

TEST_F(MsfsSimSourceTest, ThrottlesFramesAndKeepsAHeartbeat) {
  Start(R"({"variables": [{"atMs": 0, "set": {)" + Flight() + R"(}}]})");
  Frame();
  ASSERT_EQ(samples_->Count(), 1u);
  const SimTelemetry first = samples_->Last();
  EXPECT_EQ(first.Lat, 47.5);
  EXPECT_EQ(first.SimTimeUtc.ToWireString(), "2024-04-09T01:00:00+00:00");
  EXPECT_EQ(source_->Name(), "MSFS 2024");
  EXPECT_EQ(source_->FlightLoaded(), true);
  // 20 ms is under the 50 ms gap, so this frame publishes nothing; the next comes 20 + 30 = 50 ms
  // after the last publish and does.
  Frame(20ms);
  EXPECT_EQ(samples_->Count(), 1u) << "20 ms after the last publish";
  Frame(30ms);
  EXPECT_EQ(samples_->Count(), 2u);
  // No new frames: the heartbeat re-sends a fresh sample about once a second.
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(samples_->Count(), 3u);
  EXPECT_FALSE(samples_->Last().Paused);
}

TEST_F(MsfsSimSourceTest, HoldsSamplesWhileNoFlightIsLoadedAndMarksTheNextFlightNew) {
  Start(R"({"variables": [{"atMs": 0, "set": {)" + Flight() + R"(}},
                          {"atMs": 100, "set": {"CAMERA STATE": 10}},
                          {"atMs": 200, "set": {"CAMERA STATE": 2, "PLANE LATITUDE": 0,
                                                "PLANE LONGITUDE": 0}},
                          {"atMs": 300, "set": {"PLANE LATITUDE": 1, "ZULU YEAR": 1800}},
                          {"atMs": 400, "set": {"ZULU YEAR": 2024, "PLANE LATITUDE": "NaN"}},
                          {"atMs": 500, "set": {"PLANE LATITUDE": 2, "PLANE ALTITUDE": "NaN",
                                                "SIMULATION RATE": "Infinity"}}]})");
  Frame();  // t = 50: in flight
  ASSERT_EQ(samples_->Count(), 1u);
  Frame();  // t = 100: world map
  EXPECT_EQ(source_->Name(), "MSFS 2024 (no flight loaded)");
  // Longitude stays 0 from here on. At t = 300 latitude 1 is enough to pass the position check,
  // and the year alone holds the sample; at t = 400 the NaN latitude is read as 0, which makes 0/0
  // again and brings the second position message.
  Frame(100ms);  // 0/0
  Frame(100ms);  // year 1800
  Frame(100ms);  // latitude not a number
  EXPECT_EQ(samples_->Count(), 1u);
  EXPECT_EQ(source_->FlightLoaded(), false);
  // Only the source's clock moves, so the script stays at t = 400 and the next Frame(100ms) lands
  // exactly on its last entry.
  clock_.Advance(1s);  // the heartbeat re-sends the last position, paused
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_EQ(samples_->Count(), 2u);
  EXPECT_TRUE(samples_->Last().Paused);
  EXPECT_EQ(samples_->Last().Lat, 47.5);
  Frame(100ms);  // t = 500: back in flight, with values that are not numbers
  Frame(100ms);
  const auto samples = samples_->Samples();
  ASSERT_EQ(samples.size(), 4u);
  // The world map seen at t = 100 makes the first sample after the gap a new flight, and only that
  // sample carries the mark. Its NaN altitude is read as 0, while the infinite rate comes out as
  // 1.
  EXPECT_TRUE(samples[2].NewFlight);
  EXPECT_FALSE(samples[3].NewFlight);
  EXPECT_EQ(samples[2].Lat, 2);
  EXPECT_EQ(samples[2].AltFt, 0);
  EXPECT_EQ(samples[2].SimRate, 1);
  EXPECT_EQ(source_->Name(), "MSFS 2024");
  // Each message once per change: the position is held at 0/0 and again when not a number.
  const std::pair<const char*, int> messages[] = {
      {"World map shown: the next flight is a new one", 1},
      {"Position 0° N 0° E: no flight loaded, holding the last position", 2},
      {"Sim clock not set (day 100, year 1800): no flight loaded, holding the last position", 1},
      {"Camera state 10: no flight loaded, holding the last position", 1},
      {"SimConnect sent a value that is not a finite number; reading it as 0", 1}};
  // Three values that are not finite arrive, a latitude, an altitude and a rate, yet their message
  // is expected once.
  for (const auto& [message, count] : messages) {
    int seen = 0;
    for (const auto& logged : log_.Messages()) seen += logged == message;
    EXPECT_EQ(seen, count) << message;
  }
}

TEST_F(MsfsSimSourceTest, ReadsDoorsLVariablesAndEnginesWithinTheirBounds) {
  struct Case {
    int Doors;
    int LVars;
    int Engines;
    std::size_t DoorValues, LVarValues, Flags;
    int AircraftEngines;
  };
  // First row: zero doors still reads one, 250 variables are cut to 200, and zero engines gives no
  // combustion flags although the aircraft reports 2 engines. Second row: 40 doors are cut to 16,
  // and six engines give four flags while the aircraft keeps the 6.
  const Case cases[] = {{0, 250, 0, 1, 200, 0, 2}, {40, 3, 6, 16, 3, 4, 6}};
  for (const auto& c : cases) {
    doors_ = c.Doors;
    watched_.clear();
    for (int i = 0; i < c.LVars; ++i) watched_.push_back("L:V" + std::to_string(i));
    watched_.push_back("L:V0");  // a duplicate is read once
    Start(R"({"variables": [{"atMs": 0, "set": {)" +
          Flight("\"NUMBER OF ENGINES\": " + std::to_string(c.Engines) +
                 R"(, "GENERAL ENG COMBUSTION:1": 1, "L:V1": 7, "INTERACTIVE POINT OPEN:0": 0.5)") +
          R"(}}]})");
    Frame();  // the aircraft: its doors and L-variables are requested
    Frame();
    Frame();
    const SimTelemetry last = samples_->Last();
    ASSERT_EQ(last.DoorsOpen->size(), c.DoorValues) << c.Doors;
    EXPECT_EQ((*last.DoorsOpen)[0], 0.5);
    ASSERT_EQ(last.LVars->size(), c.LVarValues) << c.LVars;
    EXPECT_EQ(*last.LVars->Find("L:V1"), 7);
    ASSERT_EQ(last.EngineCombustion->size(), c.Flags) << c.Engines;
    if (c.Flags) {
      EXPECT_TRUE((*last.EngineCombustion)[0]);
    }
    EXPECT_EQ(source_->Aircraft()->Engines, c.AircraftEngines);
    // Stops the run loop before the next pass, which changes doors_ and watched_ without a lock
    // while the callbacks of a running source could read them.
    source_->Dispose();
  }
}

TEST_F(MsfsSimSourceTest, AircraftChangeIgnoresThePreviousPathUntilTheNewAircraftLoads) {
  Start(R"({"variables": [{"atMs": 0, "set": {)" + Flight() + R"(}},
                          {"atMs": 1000, "set": {"TITLE": "B"}}],
            "states": {"AircraftLoaded": [{"atMs": 0, "text": "a/aircraft.cfg"},
                                          {"atMs": 1500, "text": "b/aircraft.cfg"}]},
            "events": [{"atMs": 1500, "name": "AircraftLoaded", "file": "b/aircraft.cfg"}]})");
  Frame(500ms);
  EXPECT_EQ(source_->Aircraft()->Title, "A");
  EXPECT_EQ(source_->Aircraft()->Path, "a/aircraft.cfg");
  Frame(500ms);  // t = 1000: B, while the simulator still reports A's file
  EXPECT_EQ(source_->Aircraft()->Title, "B");
  // The path is empty, not a/aircraft.cfg: the simulator still answers with the previous
  // aircraft's file, and pairing that with the new title would describe the wrong aircraft.
  EXPECT_EQ(source_->Aircraft()->Path, std::nullopt);
  EXPECT_TRUE(log_.Contains("Aircraft file ignored until the aircraft loads: a/aircraft.cfg"));
  Frame(500ms);  // t = 1500: the aircraft has loaded
  EXPECT_EQ(source_->Aircraft()->Path, "b/aircraft.cfg");
  EXPECT_TRUE(log_.Contains("Aircraft loaded event: b/aircraft.cfg"));
  EXPECT_TRUE(log_.Contains("Aircraft file: b/aircraft.cfg"));
}

TEST_F(MsfsSimSourceTest, QuitEndsTheSessionAndTheSourceReconnects) {
  Start(R"({"quitAtMs": 100, "variables": [{"atMs": 0, "set": {)" + Flight() + R"(}}]})");
  Frame();
  ASSERT_NE(source_->Aircraft(), std::nullopt);
  // Moved by hand instead of with Frame, because the frame at 100 ms ends the session and the wait
  // has to be for ClientClosed.
  clock_.Advance(50ms);
  FakeSim::Step(50);
  WaitClosed(1);
  EXPECT_TRUE(log_.Contains("The sim has quit"));
  EXPECT_EQ(source_->Connection(), SimConnection::Connecting);
  EXPECT_EQ(source_->Name(), "MSFS 2024 (waiting for the sim)");
  EXPECT_EQ(source_->Aircraft(), std::nullopt);
  EXPECT_EQ(source_->Client(), nullptr);
  clock_.Advance(5s);
  Settle();
  EXPECT_EQ(source_->Connection(), SimConnection::Connected);
}

TEST_F(MsfsSimSourceTest, RefusedCallFailsTheSessionAndWarningsOnlyLog) {
  Start(R"({"fail": [{"function": "SimConnect_SubscribeToSystemEvent",
                       "match": "AircraftLoaded"}]})");
  WaitClosed(1);
  EXPECT_TRUE(log_.Contains("SimConnect session failed"));
  EXPECT_EQ(source_->Name(), "MSFS 2024 (waiting for the sim)");
  EXPECT_EQ(FakeSim::Connections(), 0);

  // The loop sleeps until its retry, so this script, which has no refusal, applies to the next
  // session. An exception the simulator reports is logged and leaves the session open, unlike a
  // refused call, which ends it.
  FakeSim::Play(R"({"exceptions": [{"atMs": 0, "code": 3, "sendId": 4242, "index": 1}]})");
  clock_.Advance(5s);
  Settle();
  Frame();
  EXPECT_TRUE(log_.Contains("SimConnect UNRECOGNIZED_ID (packet 4242, index 1): "));
  EXPECT_EQ(source_->Connection(), SimConnection::Connected);
}

TEST_F(MsfsSimSourceTest, AnOpenAnswerBeforeAFailedSetUpIsUndoneByTheSessionEnd) {
  // The set-up waits halfway until the open answer was handled; a later call of it is refused.
  beforeDoors_ = [] { FakeSim::Idle(); };
  Start(R"({"fail": [{"function": "SimConnect_SubscribeToSystemEvent",
                       "match": "AircraftLoaded"}]})");
  WaitClosed(1);
  const auto messages = log_.Messages();
  const auto connected = FirstMessage(messages, "Connected to SunRise");
  ASSERT_LT(connected, messages.size());
  EXPECT_LT(connected, FirstMessage(messages, "SimConnect session failed"));
  // The answer was handled before the refusal, so the session counts as opened; its end has to
  // raise ClientClosed and take back the client, the name and the connection state.
  EXPECT_EQ(OpenedClosed(), std::make_pair(1, 1));
  EXPECT_EQ(source_->Client(), nullptr);
  EXPECT_EQ(source_->Connection(), SimConnection::Connecting);
  EXPECT_EQ(source_->Name(), "MSFS 2024 (waiting for the sim)");
  EXPECT_EQ(FakeSim::Connections(), 0);
}

TEST_F(MsfsSimSourceTest, AnOpenAnswerAfterAFailedSetUpIsIgnored) {
  // The simulator answers the open at its first frame, and that frame comes while the set-up's
  // failure is being logged: the session has ended, its client is not yet disposed.
  auto captured = std::make_shared<aislewing::test::CapturingSink>();
  std::atomic<bool> answered = false;
  hookedLog_.SetMinimumLevel(LogLevel::Trace);
  hookedLog_.AddSink(captured);
  hookedLog_.AddSink(std::make_shared<MsfsLogHook>([&](const LogEntry& entry) {
    // exchange returns the old value, so the hook acts on the first match only. While Step and
    // Idle run, the logging call has not returned, which holds the session's end at this point
    // until the answer has been handled.
    if (entry.Message != "SimConnect session failed" || answered.exchange(true)) return;
    FakeSim::Step();
    FakeSim::Idle();
  }));
  Start(R"({"open": {"atMs": 50}, "fail": [{"function": "SimConnect_SubscribeToSystemEvent",
                                            "match": "AircraftLoaded"}]})",
        Logger("Test", hookedLog_));
  WaitClosed(1);
  // Without this check the test would also pass if the hook never ran and no late answer was
  // given.
  ASSERT_TRUE(answered);
  const auto messages = captured->Messages();
  EXPECT_LT(FirstMessage(messages, "SimConnect session failed"), messages.size());
  EXPECT_EQ(FirstMessage(messages, "Connected to"), messages.size());
  // ClientClosed comes without a ClientOpened: the session had begun, but the late answer must not
  // announce its client.
  EXPECT_EQ(OpenedClosed(), std::make_pair(0, 1));
  EXPECT_EQ(source_->Client(), nullptr);
  EXPECT_EQ(source_->Connection(), SimConnection::Connecting);
  EXPECT_EQ(source_->Name(), "MSFS 2024 (waiting for the sim)");

  // The next session opens as usual.
  FakeSim::Play("{}");
  clock_.Advance(5s);
  Settle();
  EXPECT_EQ(OpenedClosed(), std::make_pair(1, 1));
  EXPECT_NE(source_->Client(), nullptr);
  EXPECT_EQ(source_->Connection(), SimConnection::Connected);
  source_->Dispose();  // before the hook's locals go
}

TEST(MsfsSimSource, MissingLibraryStopsForGood) {
  ManualClock clock;
  LogManager manager;
  auto captured = std::make_shared<aislewing::test::CapturingSink>();
  std::mutex mutex;
  std::condition_variable ended;
  bool failed = false;
  manager.SetMinimumLevel(LogLevel::Trace);
  manager.AddSink(captured);
  manager.AddSink(std::make_shared<MsfsLogHook>([&](const LogEntry& entry) {
    if (entry.Message != "Can't load SimConnect") return;
    std::lock_guard lock(mutex);
    failed = true;
    ended.notify_all();
  }));
  MsfsSimSource source(nullptr, nullptr, Logger("Test", manager), clock, [] {
    return std::make_shared<SimConnectClient>(
        std::make_shared<platform::DlSimConnectLibrary>(
            std::vector<std::filesystem::path>{"/nonexistent/libSimConnect.so"}),
        std::make_shared<platform::WakeEvent>(), Logger("Test"));
  });
  int closed = 0;
  source.ClientClosed().Subscribe([&] { ++closed; });
  source.Start();
  {
    // The failure is awaited through the log, since no ClientClosed comes and the loop ends
    // instead of going to a sleep that WaitForSleepers could see.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, 10s, [&] { return failed; }));
  }
  source.Dispose();  // the loop ends by itself; disposing only joins it
  EXPECT_EQ(source.Connection(), SimConnection::Disconnected);
  EXPECT_EQ(source.Name(), "MSFS 2024 (SimConnect.dll is missing or doesn't match this bridge)");
  EXPECT_EQ(source.LoadError(), "SimConnect.dll is missing or doesn't match this bridge");
  EXPECT_EQ(closed, 0);  // no session began
}

TEST(MsfsSimSourceRoundTrip, ATracePlayedThroughTheSimulatorLibraryReachesTheHubSampleForSample) {
  ManualClock clock;
  aislewing::test::CapturedLog log;
  aislewing::test::TempDir dir;
  const auto path = dir.Path() / "flight.awbtrace.gz";

  // A recorded flight: every 100 ms the aircraft moves, climbs and the clock runs on.
  std::vector<SimTelemetry> recorded;
  {
    FakeSource recordedSource("Mock flight", SimSourceKind::Mock);
    recordedSource.aircraft = SimAircraft{"Kite", "C172", "N1", "Red", 1, std::nullopt};
    TraceRecorder recorder(path, recordedSource, clock);
    for (int i = 0; i <= 20; ++i) {
      SimTelemetry sample;
      // 12'345'678 ticks are about 1.23 s and not a whole number of milliseconds, so the time may
      // change slightly on its way through the library; the check below allows 10'000 ticks, which
      // is 1 ms.
      sample.SimTimeUtc = DateTimeOffset{
          DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0).UtcTicks() + i * 12'345'678, 0};
      sample.Lat = 47.5 + i * 0.001;
      sample.Lon = -122.25 - i * 0.002;
      sample.AltFt = 1000 + 25.5 * i;
      sample.AglFt = 990 + 25.5 * i;
      sample.HeadingTrue = 90 + i;
      sample.TrackTrue = 91 + i;
      sample.GroundSpeedKt = 100 + i;
      sample.TrueAirspeedKt = 105 + i;
      sample.IndicatedAirspeedKt = 95 + i;
      sample.VerticalSpeedFpm = 500 - i;
      sample.PitchDeg = 2.5;
      sample.BankDeg = -i * 0.5;
      sample.BodyVelocityZFps = 170 + i;
      sample.OutsideTempC = 10 - i * 0.1;
      sample.WindDirectionDeg = 270;
      sample.WindSpeedKt = 12;
      sample.SimRate = 1;
      // One engine and one door, matching the aircraft's engine count and the door count of 1
      // given to the hub; other sizes would not compare equal after the round trip.
      sample.EngineCombustion = std::make_shared<const std::vector<bool>>(1, true);
      sample.DoorsOpen = std::make_shared<const std::vector<double>>(1, 0.0);
      sample.BatteryMaster = true;
      sample.MainBusVolts = 28;
      sample.SeatbeltsSwitch = true;
      sample.GearHandleDown = true;
      sample.FlapsHandleIndex = 1;
      recorded.push_back(sample);
      recorder.Append(sample);
      // Spaces the samples 100 ms apart, the same as frameMs, so each simulator frame meets one
      // recorded sample.
      clock.Advance(100ms);
    }
    recorder.Dispose();
  }

  FakeSim::Play(R"({"frameMs": 100, "trace": ")" + path.string() + R"("})");
  SimHub hub(dir.Path(), clock, log.MakeLogger(),
             [&clock](SimHub::WatchedLVarsFunction watched, SimHub::DoorCountFunction doors,
                      Logger logger) {
               return std::make_shared<MsfsSimSource>(
                   std::move(watched), std::move(doors), std::move(logger), clock, [] {
                     return std::shared_ptr<SimConnectClient>(FakeSim::NewClient(Logger("Test")));
                   });
             });
  SampleLog received(hub.TelemetryReceived());
  hub.UseMsfs([](const SimAircraft*) { return std::vector<std::string>{}; },
              [](const SimAircraft*) { return 1; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  FakeSim::Idle();
  for (int i = 1; i <= 20; ++i) {
    clock.Advance(100ms);
    FakeSim::Step(100);
    FakeSim::Idle();
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  EXPECT_EQ(hub.Current()->Aircraft()->Title, "Kite");
  const auto samples = received.Samples();
  ASSERT_EQ(samples.size(), 20u);
  // The first sample of a session comes before the aircraft's state; from the second on every
  // sample is the recorded one, its time within 1 ms.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    SimTelemetry sample = samples[i];
    // The first frame falls at 100 ms, where the trace has recorded[1], so received sample i
    // belongs to recorded[i + 1]. The 20 frames thus use recorded[1] to recorded[20].
    const SimTelemetry& expected = recorded[i + 1];
    EXPECT_LE(std::abs(sample.SimTimeUtc.UtcTicks() - expected.SimTimeUtc.UtcTicks()), 10'000) << i;
    // The time has been checked with its tolerance; copying the expected one over lets the JSON
    // comparison be exact for the rest.
    sample.SimTimeUtc = expected.SimTimeUtc;
    EXPECT_EQ(SampleJson(sample), SampleJson(expected)) << i;
  }
  hub.Dispose();
}

}  // namespace
}  // namespace aislewing::sim::test
