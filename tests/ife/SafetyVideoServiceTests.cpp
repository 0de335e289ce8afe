/*
 * Tests the safety video programme on a manual clock, from the bare timeline up to the service
 * that runs it. The fixture writes two small packages to disk, resolves a plan for airline ONE
 * against them and builds the service around fakes for the seats, the video check and the sim
 * source. Tests then raise flight events, change seats or move the clock, and read the outcome
 * through Body(), Admin() and the captured log. Timed endings and sim holds take effect in Tick(),
 * so moving the clock alone is not enough.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/HttpClient.hpp"
#include "common/JsonBind.hpp"
#include "contract/ResolutionText.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "flight/SimBriefClient.hpp"
#include "ife/PackageService.hpp"
#include "ife/ResolutionService.hpp"
#include "ife/SafetyTimeline.hpp"
#include "ife/SafetyVideoService.hpp"
#include "sim/FlightPlan.hpp"
#include "sim/SimHub.hpp"
#include "sim/SimTestSupport.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

using namespace std::chrono_literals;

// Position is the time since the anchor plus what had played before it. Start at 1000 puts the
// anchor at 4000, so 44000 gives 40000; the resume at 90000 moves the anchor to 91500, so 92500
// gives 40000 + 1000. Seq ends at 4 because Start, Hold, Resume and Stop counted once each, while
// the refused Hold and Resume did not.
TEST(SafetyTimeline, StartsHoldsResumesAndStopsOnTheSharedClock) {
  SafetyTimeline timeline;
  EXPECT_EQ(timeline.Position(5000), 0);
  timeline.Start(1000, false);
  EXPECT_EQ(timeline.AnchorMs(), 4000);
  EXPECT_EQ(timeline.Position(3999), 0) << "before the anchor the position stands";
  EXPECT_EQ(timeline.Position(44000), 40000);
  EXPECT_TRUE(timeline.Hold(44000));
  EXPECT_FALSE(timeline.Hold(45000)) << "already held";
  EXPECT_EQ(timeline.Position(90000), 40000);
  EXPECT_TRUE(timeline.Resume(90000));
  EXPECT_EQ(timeline.Position(91500), 40000) << "1500 ms before it advances again";
  EXPECT_EQ(timeline.Position(92500), 41000);
  timeline.Stop(93500);
  EXPECT_FALSE(timeline.Running());
  EXPECT_EQ(timeline.Position(99000), 42000);
  EXPECT_FALSE(timeline.Resume(99000));
  EXPECT_EQ(timeline.Seq(), 4);

  SafetyTimeline held;
  held.Start(1000, true);
  EXPECT_EQ(held.Rate(), 0);
  EXPECT_EQ(held.Position(60000), 0);
  EXPECT_TRUE(held.Resume(60000));
  EXPECT_EQ(held.AnchorMs(), 61500) << "a resume waits 1500 ms, not the 3000 ms lead-in";
}

// The connected seat-back seats, set by the test.
class FakeSeats final : public SafetySeatList {
 public:
  explicit FakeSeats(const Clock& clock) : clock_(clock) {}
  std::vector<SafetySeat> SeatbackSeats() const override {
    std::lock_guard lock(mutex_);
    ++reads;
    return seats_;
  }
  // Reads the same manual clock as the fixture's NowMs(), which is why tests can compare anchors
  // for exact equality.
  double UnixMsNow() const override {
    return static_cast<double>(clock_.UtcNow().ToUnixMilliseconds());
  }
  Event<>& Changed() override { return changed_; }
  Event<const std::string&, const SafetyStatusBody&>& SeatStatus() override { return status_; }

  // The lock ends before the event is raised: a subscriber may call SeatbackSeats() straight away,
  // and that takes the same non-recursive mutex.
  void Set(std::vector<SafetySeat> seats) {
    {
      std::lock_guard lock(mutex_);
      seats_ = std::move(seats);
    }
    changed_.Raise();
  }

  mutable int reads = 0;

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<SafetySeat> seats_;
  Event<> changed_;
  Event<const std::string&, const SafetyStatusBody&> status_;
};

// Answers "ok" with a title unless told otherwise; while held, a check waits until released or
// cancelled, and a cancelled check answers none.
class FakeVideoCheck final : public IVideoCheck {
 public:
  explicit FakeVideoCheck(const Clock& clock) : clock_(clock) {}
  std::optional<VideoCheck> Check(std::string_view, std::string_view videoId,
                                  std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so WaitAsked() can tell that a check has begun while it is still
    // held.
    asked.emplace_back(videoId);
    changed_.notify_all();
    // Passing the stop token lets a cancellation wake the wait even though hold_ is still set. The
    // stop is then tested first, so a cancelled check gives no answer whether or not it was held.
    changed_.wait(lock, stop, [this] { return !hold_; });
    if (stop.stop_requested()) return std::nullopt;
    const auto found = status.find(std::string(videoId));
    const std::string answer = found == status.end() ? "ok" : found->second;
    return VideoCheck{answer, "Title " + std::string(videoId), std::nullopt,
                      clock_.UtcNow().ToUniversalTime()};
  }
  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  // Gives up silently after 10 s, so the caller has to assert on the count or the state
  // afterwards.
  void WaitAsked(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return asked.size() >= count; });
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mutex_);
    return asked;
  }

  // Answers by video id; an id that is not listed is "ok". Tests write it without the mutex, so
  // set it only while no check is in progress.
  std::map<std::string, std::string> status;

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool hold_ = false;
  std::vector<std::string> asked;
};

SafetySeat Seat(std::optional<std::string> cabinClass, std::string language) {
  return {std::move(cabinClass), std::move(language), std::nullopt};
}

class SafetyVideoServiceTest : public ::testing::Test {
 protected:
  // The service goes first because it was built on the resolution, and the hub is disposed once
  // both are gone. The null test covers a test that ends before Start().
  ~SafetyVideoServiceTest() override {
    if (service) service->Stop();
    service.reset();
    resolution.reset();
    simHub.Dispose();
  }

  // Airline ONE with these safety videos; the plan flies it.
  void Start(std::string_view videos) {
    const auto shipped = temp.Path() / "shipped";
    test::PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(shipped / "core");
    test::PackageWriter("air.one", "airline")
        .Registry("airlines.json", "airlines", R"([{"icao":"ONE","name":"One"}])")
        .Registry("videos.json", "safetyVideos", videos)
        .WriteFolder(shipped / "air.one");
    // The packages have to be on disk before Load() reads them.
    PackageService::Configuration configuration;
    configuration.ShippedPackages = shipped.string();
    configuration.BridgeVersion = "1.0.0";
    packages.emplace(configuration, settings, log.MakeLogger("Packages"));
    packages->Load();
    resolution.emplace(
        *packages, flight, simHub, settings,
        [](const registry::Resolution& r) { return contract::ResolutionText(r); },
        log.MakeLogger("Resolution"));
    resolution->Start();
    // Set before the service exists, so the plan is part of its starting state and does not arrive
    // as a new plan that would reset the programme.
    flight.SetPlan(Plan("1"), "Plan");
    service.emplace(*resolution, flight, simHub, seats, settings, check, clock,
                    log.MakeLogger("Safety"));
    service->Start();
    // Waits for the automatic check made at the start, so each test begins with one check already
    // asked for and stored.
    service->Flush();
  }

  static sim::FlightPlan Plan(std::string ofp) {
    sim::FlightPlan plan;
    plan.Source = "simbrief";
    plan.OfpId = std::move(ofp);
    plan.AirlineIcao = "ONE";
    plan.FlightNumber = "12";
    plan.Origin.Icao = "EPGD";
    plan.Destination.Icao = "EHAM";
    plan.AircraftIcao = "B738";
    return plan;
  }

  void Sample(bool paused) {
    // Switching the source resets the programme, so this happens for the first sample only. A
    // later Sample() can then change the pause state of a running programme.
    if (simHub.Current() != source) simHub.Switch([this] { return source; });
    sim::SimTelemetry sample;
    sample.SimTimeUtc = clock.UtcNow();
    sample.OnGround = true;
    sample.SimRate = 1;
    sample.Paused = paused;
    source->Send(sample);
  }

  // Flushing makes the service finish its work for the event before the test looks. With a held
  // check this would block, so the last test raises its events directly.
  void Raise(std::string kind, std::optional<std::string> to = {}) {
    flight::FlightEvent event;
    event.Kind = std::move(kind);
    event.To = std::move(to);
    event.Source = "manual";
    flight.FlightEventRaised().Raise(event);
    service->Flush();
  }

  double NowMs() const { return static_cast<double>(clock.UtcNow().ToUnixMilliseconds()); }

  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& message : log.Messages()) n += message.find(text) != std::string::npos;
    return n;
  }

  // Order matters from here on: later members are built from earlier ones, such as settings and
  // simHub from temp and log, and are destroyed before them.
  test::TempDir temp;
  test::CapturedLog log;
  test::ManualClock clock;
  std::shared_ptr<test::FakeHttpTransport> transport = std::make_shared<test::FakeHttpTransport>();
  flight::SimBriefClient simBrief{HttpClient(transport, "1.2.3"), "https://simbrief.test"};
  flight::BridgeSettingsStore settings{temp.Path() / "data", log.MakeLogger("Settings")};
  sim::SimHub simHub{temp.Path() / "traces", clock, log.MakeLogger("SimHub")};
  std::shared_ptr<sim::test::FakeSource> source = std::make_shared<sim::test::FakeSource>();
  flight::FlightService flight{simHub, simBrief, settings, {}, clock, log.MakeLogger("Flight")};
  FakeSeats seats{clock};
  FakeVideoCheck check{clock};
  // Optional because Start() can build these only after the test has chosen its videos and the
  // packages are written.
  std::optional<PackageService> packages;
  std::optional<ResolutionService> resolution;
  std::optional<SafetyVideoService> service;
};

constexpr std::string_view FiveMinuteVideo = R"([
  {"id":"v-en","airline":"ONE","language":"en","provider":"youtube","videoId":"e",
   "embeddable":true,"durationSeconds":300}])";

TEST_F(SafetyVideoServiceTest, DepartureStartsTheProgrammeWhichEndsAfterTheLongestVariant) {
  Start(FiveMinuteVideo);
  int changed = 0;
  service->Changed().Subscribe([&] { ++changed; });
  EXPECT_EQ(service->Body().State, "idle");

  const double start = NowMs();
  Raise("departure");
  auto body = service->Body();
  EXPECT_EQ(body.State, "running");
  EXPECT_EQ(body.Run, 1);
  EXPECT_EQ(body.Rate, 1);
  EXPECT_EQ(body.AnchorMs, start + 3000);
  EXPECT_EQ(body.LengthS, 300);
  EXPECT_EQ(Count("Safety video started (departure trigger, manual)"), 1);
  EXPECT_EQ(changed, 1);

  // The anchor lies 3000 ms ahead and the video lasts 300 s, yet the programme still runs at
  // 301999 ms past the anchor and ends at 302000: two seconds are allowed after the longest
  // variant.
  clock.Advance(std::chrono::milliseconds(3000 + 301999));
  EXPECT_FALSE(service->Tick());
  clock.Advance(1ms);
  EXPECT_TRUE(service->Tick());
  EXPECT_EQ(service->Body().State, "ended");
  EXPECT_EQ(Count("Safety video ended (every variant has played)"), 1);
  EXPECT_FALSE(service->Tick());

  // A start from any state is a new run; the window's stop ends it once.
  service->StartVideo("started from the bridge window");
  service->StartVideo("started from the bridge window");
  EXPECT_EQ(service->Body().Run, 3);
  service->EndVideo("ended from the bridge window");
  service->EndVideo("ended from the bridge window");
  EXPECT_EQ(Count("Safety video ended (ended from the bridge window)"), 1);
}

TEST_F(SafetyVideoServiceTest, APausedSimHoldsTheProgrammeUntilItResumes) {
  Start(FiveMinuteVideo);
  // Sent before the start, so the programme begins held at position 0 instead of being paused on
  // the way.
  Sample(true);
  service->StartVideo("test");
  auto body = service->Body();
  EXPECT_EQ(body.Rate, 0);
  EXPECT_EQ(body.Hold, "sim");
  clock.Advance(60s);
  EXPECT_FALSE(service->Tick()) << "still paused: nothing changes";
  EXPECT_EQ(service->Admin().PositionS, 0);

  Sample(false);
  EXPECT_TRUE(service->Tick());
  body = service->Body();
  EXPECT_EQ(body.Rate, 1);
  EXPECT_EQ(body.Hold, std::nullopt);
  EXPECT_EQ(body.AnchorMs, NowMs() + 1500);
  // The first 1500 ms pass before the anchor and do not count. The 12345 ms after it appear as
  // 12.3, since PositionS carries one decimal.
  clock.Advance(std::chrono::milliseconds(1500 + 12345));
  EXPECT_EQ(service->Admin().PositionS, 12.3);
}

TEST_F(SafetyVideoServiceTest, EverySeatDoneEndsTheRunButNeverWithoutSeats) {
  Start(FiveMinuteVideo);
  service->StartVideo("test");
  clock.Advance(10s);
  EXPECT_FALSE(service->Tick()) << "no seat-back seat: the rule never fires";

  // A report counts towards the end only if it names the current run. This is run 1, so done(0)
  // stands for a seat that finished an earlier programme.
  auto done = [](std::int32_t run) {
    SafetySeat seat = Seat("Economy", "en");
    seat.Report =
        SafetyStatusBody{run, "done", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    return seat;
  };
  seats.Set({done(1), done(0)});
  EXPECT_FALSE(service->Tick()) << "one seat reports an older run";
  seats.Set({done(1), done(1)});
  EXPECT_TRUE(service->Tick());
  EXPECT_EQ(Count("Safety video ended (every seat has finished)"), 1);
}

TEST_F(SafetyVideoServiceTest, FlightResetSourceSwitchAndNewPlanResetTheProgramme) {
  Start(FiveMinuteVideo);
  struct Case {
    std::string Why;
    std::function<void()> Trigger;
  };
  // Each reason must match the text in the log, and the sim source is switched here for the first
  // time. Plan("2") differs from the fixture's Plan("1") in its OfpId alone, which is enough to
  // make it a new plan.
  const std::vector<Case> cases = {
      {"a new sim flight started", [&] { Raise("flight-reset"); }},
      {"the sim source changed", [&] { simHub.Switch([this] { return source; }); }},
      {"a new flight plan", [&] { flight.SetPlan(Plan("2"), "Another plan"); }},
  };
  for (const auto& c : cases) {
    service->StartVideo("test");
    c.Trigger();
    EXPECT_EQ(service->Body().State, "idle") << c.Why;
    EXPECT_EQ(Count("Safety video reset (" + c.Why + ")"), 1) << c.Why;
  }
  // Sent once while idle and once while running. The loop already set this plan, so neither call
  // may reset anything.
  flight.SetPlan(Plan("2"), "Same plan again");
  service->StartVideo("test");
  flight.SetPlan(Plan("2"), "Same plan again");
  EXPECT_EQ(service->Body().State, "running") << "the same plan identity changes nothing";
}

TEST_F(SafetyVideoServiceTest, SeatGroupsGetTheirVideoCaptionsAndTheCrewDemoOtherwise) {
  Start(R"([
    {"id":"v-pe","airline":"ONE","language":"de","cabinClass":"premium-economy",
     "provider":"youtube","videoId":"pe","embeddable":true},
    {"id":"v-en","airline":"ONE","language":"en","captions":["de","FR"],
     "provider":"youtube","videoId":"en1","embeddable":true,"durationSeconds":200},
    {"id":"v-en2","airline":"ONE","language":"en","provider":"youtube","videoId":"en2",
     "embeddable":true,"durationSeconds":100}])");
  // Five seats make four variants, as the two French Economy seats share one. "Premium Economy"
  // matches the video's "premium-economy", and "fr" matches the caption entry "FR", so French
  // seats get the English video with captions. Variants come out with the classless group first,
  // then by class and language.
  seats.Set({Seat("Premium Economy", "de"), Seat("Economy", "fr"), Seat("Economy", "en"),
             Seat(std::nullopt, "en"), Seat("Economy", "fr")});
  auto body = service->Body();
  ASSERT_EQ(body.Variants.size(), 4U);
  struct Expected {
    std::optional<std::string> CabinClass;
    std::string Language;
    std::string Video;
    std::optional<std::string> Captions;
  };
  const std::vector<Expected> expected = {
      {std::nullopt, "en", "v-en", std::nullopt},
      {"Economy", "en", "v-en", std::nullopt},
      {"Economy", "fr", "v-en", "fr"},
      {"Premium Economy", "de", "v-pe", std::nullopt},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& variant = body.Variants[i];
    EXPECT_EQ(variant.CabinClass, expected[i].CabinClass) << i;
    EXPECT_EQ(variant.Language, expected[i].Language) << i;
    ASSERT_TRUE(variant.Video) << i;
    EXPECT_EQ(variant.Video->Id, expected[i].Video) << i;
    EXPECT_EQ(variant.Video->Captions, expected[i].Captions) << i;
  }
  EXPECT_EQ(body.LengthS, 1800) << "the Premium Economy video's length is unknown";

  // A check that finds a video closed for embedding passes it over; with none left, the crew
  // demonstrates.
  check.status = {{"en1", "not-embeddable"}, {"pe", "unavailable"}, {"en2", "not-embeddable"}};
  // A maximum age of zero re-checks videos that were found "ok" moments ago at the start. With all
  // three now refused, the length falls back to the 300 s crew demonstration.
  service->Check(0s, {});
  body = service->Body();
  EXPECT_FALSE(body.Variants[3].Video);
  EXPECT_FALSE(body.Default.Video);
  EXPECT_EQ(body.LengthS, 300);
  const auto admin = service->Admin();
  ASSERT_EQ(admin.Checks.size(), 3U);
  EXPECT_EQ(admin.Checks[0].Status, "not-embeddable");
  EXPECT_EQ(admin.Checks[0].Package, "air.one");
}

TEST_F(SafetyVideoServiceTest, LengthsThatAreNotFiniteCountAsTheirDefaults) {
  flight::BridgeSettings stored;
  // Finite in itself, but it overflows to infinity once the minutes are turned into seconds, so
  // the default of 300 s applies. In v-wide the overflow comes from 1e308 minus -1e308. The JSON
  // check below matters because JSON has no way to write infinity.
  stored.CrewDemoMinutes = 1e308;
  settings.Save(stored);
  Start(R"([
    {"id":"v-wide","airline":"ONE","language":"en","provider":"youtube","videoId":"w",
     "embeddable":true,"startSeconds":-1e308,"endSeconds":1e308},
    {"id":"v-back","airline":"ONE","language":"de","provider":"youtube","videoId":"b",
     "embeddable":true,"startSeconds":50,"endSeconds":10}])");
  seats.Set({Seat("Economy", "de")});
  auto body = service->Body();
  EXPECT_EQ(body.CrewDemoS, 300);
  EXPECT_EQ(body.LengthS, 1800) << "an end minus start that overflows counts as unknown";
  EXPECT_NO_THROW((void)ToJson(service->Admin()));

  // A negative length is finite, so it becomes 0 and not the default. The saved value shows in the
  // next Body() without a restart.
  stored.CrewDemoMinutes = -2;
  settings.Save(stored);
  EXPECT_EQ(service->Body().CrewDemoS, 0);
}

TEST_F(SafetyVideoServiceTest, ReportedDurationsCountOnlyForCandidatesAndWithinBounds) {
  Start(R"([{"id":"v-en","airline":"ONE","language":"en","provider":"youtube","videoId":"e",
             "embeddable":true}])");
  // No programme is started in this test, so a reported duration counts even while nothing is
  // playing.
  auto report = [&](std::string videoId, double seconds) {
    SafetyStatusBody status;
    status.Run = 1;
    status.Mode = "playing";
    status.VideoId = std::move(videoId);
    status.DurationS = seconds;
    seats.SeatStatus().Raise("device", status);
  };
  // Both are ignored: 20000 s is beyond the accepted range, and no candidate has the id
  // "invented". The length stays at the 1800 s used for an unknown duration.
  report("e", 20000);
  report("invented", 120);
  EXPECT_EQ(service->Body().LengthS, 1800);
  report("e", 240);
  EXPECT_EQ(service->Body().LengthS, 240);
  // Compared with the stored 240: 0.4 s is too small a change to take over, while 241 is a full
  // second away and replaces it.
  report("e", 240.4);
  EXPECT_EQ(service->Body().LengthS, 240) << "less than 0.5 s apart";
  report("e", 241);
  EXPECT_EQ(service->Body().LengthS, 241);
}

TEST_F(SafetyVideoServiceTest, ChecksFollowTheirAgeRunOneAtATimeAndACancelledOneStoresNothing) {
  Start(FiveMinuteVideo);
  EXPECT_EQ(check.Asked(), std::vector<std::string>{"e"}) << "the start's automatic check";
  const auto first = service->Admin().CheckedAt;
  ASSERT_TRUE(first);

  // At 599 s the stored result is still fresh enough, both for a direct call and for the doors
  // closing. One second later, at 600 s, the same event asks again.
  clock.Advance(599s);
  service->Check(SafetyVideoService::AutomaticMaxAge, {});
  EXPECT_EQ(check.Asked().size(), 1U) << "checked 599 s ago";
  Raise("phase", "DoorsClosed");
  EXPECT_EQ(check.Asked().size(), 1U);
  clock.Advance(1s);
  Raise("phase", "DoorsClosed");
  EXPECT_EQ(check.Asked().size(), 2U);
  service->Check(0s, {});
  EXPECT_EQ(check.Asked().size(), 3U) << "the window's check re-checks everything";

  // A second check waits for the running one; a cancelled one keeps the stored result.
  check.status["e"] = "not-embeddable";
  check.Hold(true);
  std::stop_source cancel;
  // Use EXPECT, not ASSERT, until the join. An early return would have the jthread's destructor
  // wait for a check that is still held, because the thread listens to the separate stop source
  // cancel and not to its own token.
  std::jthread running([&] { service->Check(0s, cancel.get_token()); });
  check.WaitAsked(4);
  EXPECT_TRUE(service->Admin().Checking);
  std::stop_source waiting;
  waiting.request_stop();
  service->Check(0s, waiting.get_token());  // a cancelled wait checks nothing
  EXPECT_EQ(check.Asked().size(), 4U);
  // Taken while the fourth check is held, so CheckedAt is still the time of the third.
  const auto before = service->Admin();
  cancel.request_stop();
  running.join();
  const auto after = service->Admin();
  EXPECT_FALSE(after.Checking);
  EXPECT_EQ(after.Checks[0].Status, "ok") << "the earlier check stays";
  EXPECT_EQ(after.CheckedAt, before.CheckedAt) << "a cancelled run ends without a time";
  check.Hold(false);
}

TEST_F(SafetyVideoServiceTest, FlightEventsRunAtOnceWhileAnAutomaticCheckIsHeld) {
  Start(FiveMinuteVideo);
  check.Hold(true);
  clock.Advance(601s);
  // The doors close: the automatic check starts and hangs on the video site.
  flight::FlightEvent doors;
  doors.Kind = "phase";
  doors.To = "DoorsClosed";
  // Raised directly because the fixture's Raise() would flush and so wait for the held check. At
  // 601 s the stored result is old enough for the doors to trigger one.
  flight.FlightEventRaised().Raise(doors);
  check.WaitAsked(2);
  ASSERT_TRUE(service->Admin().Checking);

  // The departure behind it starts the programme without waiting for the check; a reset after
  // it runs as well, and a second automatic check queues behind the first.
  std::promise<void> started;
  // Changed may be raised again while the state is still "running", and setting a promise twice
  // throws, hence the once_flag. It sits behind a shared_ptr because a once_flag can't be copied
  // and would make the lambda uncopyable too.
  const auto token = service->Changed().Subscribe([&, once = std::make_shared<std::once_flag>()] {
    if (service->Body().State == "running") std::call_once(*once, [&] { started.set_value(); });
  });
  flight::FlightEvent departure;
  departure.Kind = "departure";
  departure.Source = "manual";
  flight.FlightEventRaised().Raise(departure);
  // The guard only ends a hung test; the departure is expected at once.
  const bool ran = started.get_future().wait_for(10s) == std::future_status::ready;
  const bool stillChecking = service->Admin().Checking;
  // Done before the ASSERT below, which may return early: the callback refers to the local
  // promise, and the check should not stay held into teardown.
  service->Changed().Unsubscribe(token);
  check.Hold(false);
  ASSERT_TRUE(ran) << "the departure waited behind the check";
  EXPECT_TRUE(stillChecking) << "the check was still held";
  EXPECT_EQ(Count("Safety video started (departure trigger, manual)"), 1);
  // Now that the check is released, this waits for it to finish. The count of two is the check at
  // the start plus the one for the doors.
  service->Flush();
  EXPECT_FALSE(service->Admin().Checking);
  EXPECT_EQ(check.Asked().size(), 2U);
  EXPECT_EQ(service->Body().State, "running");
}

}  // namespace
}  // namespace aislewing::ife
