/*
 * Tests the flight service from end to end against a hand-driven clock, a scripted HTTP transport
 * and either a mock flight or a fake simulator source. Samples go from the source through the hub
 * into the service, and the tests read the result from its snapshot, its track and a recorder
 * subscribed to its three events. Imports that run on worker threads are held at a gate, so a test
 * picks the order in which answers come back and then waits for Changed events instead of
 * sleeping. Cross-thread waits are bounded by one guard time, so a lost event ends in a failed
 * check and not in a hang.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/HttpClient.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "flight/SimBriefClient.hpp"
#include "flight/SimBriefTestPlans.hpp"
#include "sim/Geo.hpp"
#include "sim/MockSimSource.hpp"
#include "sim/SimHub.hpp"
#include "sim/SimTestSupport.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::flight {
namespace {

namespace fs = std::filesystem;
using aislewing::test::CapturedLog;
using aislewing::test::FakeHttpTransport;
using aislewing::test::ManualClock;
using aislewing::test::TempDir;
using sim::test::FakeSource;
using sim::test::StepLoop;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// Guard for waits on other threads; a passing test never comes near it.
constexpr auto kGuard = std::chrono::seconds(10);

// Gives the sample plan another OFP id, so that two imports can be told apart. The sample must
// contain the original id: if find returned npos, replace would throw std::out_of_range. The first
// occurrence alone is replaced.
std::string OfpJson(const std::string& ofpId) {
  std::string json = test::GoodOfpJson();
  const std::string original = "178245361";
  json.replace(json.find(original), original.size(), ofpId);
  return json;
}

/// Everything the service raises, in order, with a wait for what other threads raise.
class Raised {
 public:
  // Subscribes at construction, so whatever is raised from then on is recorded. The handlers
  // capture this, which is why the destructor has to unsubscribe them and why the service must
  // outlive the recorder.
  explicit Raised(FlightService& service) : service_(service) {
    eventToken_ = service.FlightEventRaised().Subscribe([this](const FlightEvent& event) {
      // Builds names such as "event phase Cruise" when the event has a To value and "event
      // flight-reset" when it has none. The tests compare these strings literally.
      Add("event " + event.Kind + (event.To ? " " + *event.To : std::string()), &event);
    });
    changedToken_ = service.Changed().Subscribe([this] { Add("changed", nullptr); });
    cabinToken_ = service.CabinChanged().Subscribe([this] { Add("cabin", nullptr); });
  }
  ~Raised() {
    service_.FlightEventRaised().Unsubscribe(eventToken_);
    service_.Changed().Unsubscribe(changedToken_);
    service_.CabinChanged().Unsubscribe(cabinToken_);
  }

  // Returns a copy made under the lock, so a test can walk through it while another thread is
  // still adding events.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::vector<FlightEvent> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Also restarts the count used by WaitForChanged. Call it before the action under test, because
  // events that arrive earlier than the Clear are forgotten.
  void Clear() {
    std::lock_guard lock(mutex_);
    names_.clear();
    events_.clear();
  }
  /// Waits until `count` Changed events have been raised since the last Clear.
  bool WaitForChanged(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Events already recorded count as well, so a wait that begins after the last event returns at
    // once. The result is false when the guard time runs out first.
    return raised_.wait_for(lock, kGuard, [&] {
      return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), "changed")) >= count;
    });
  }

 private:
  // Runs on whichever thread raises the event. The flight event is copied here, so the pointer
  // need not stay valid after the call; it is null for the two events that carry no data.
  void Add(std::string name, const FlightEvent* event) {
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
    if (event) events_.push_back(*event);
    raised_.notify_all();
  }

  FlightService& service_;
  mutable std::mutex mutex_;
  mutable std::condition_variable raised_;
  std::vector<std::string> names_;
  // Holds flight events alone, so its indexes don't line up with those of names_.
  std::vector<FlightEvent> events_;
  Event<const FlightEvent&>::Token eventToken_ = 0;
  Event<>::Token changedToken_ = 0;
  Event<>::Token cabinToken_ = 0;
};

/// SimBrief answers that each wait until the test lets them go, numbered in the order the
/// requests arrive.
class GatedAnswers {
 public:
  // Installs itself as the transport's fallback through a captured this, so the gate must still
  // exist while requests can arrive.
  explicit GatedAnswers(FakeHttpTransport& transport) {
    transport.SetFallback([this](const HttpRequest&, std::stop_token stop) -> HttpResult {
      std::unique_lock lock(mutex_);
      // The count before the push is this request's number: the first request gets 0, the next one
      // 1. Counting and pushing under one lock keeps the numbers unique.
      const std::size_t index = threads_.size();
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
      // The wait gives up the mutex, which lets a second request enter while the first is still
      // held. It ends with false on a stop request or after the guard time, and the request is
      // then answered as cancelled.
      const bool released = changed_.wait_for(lock, stop, kGuard, [&] {
        return index < released_.size() && released_[index].has_value();
      });
      if (!released) return FakeHttpTransport::Failure(HttpErrorKind::Cancelled);
      return *released_[index];
    });
  }

  bool WaitForRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return threads_.size() >= count; });
  }
  // May be called before the request arrives: the answer is stored and the request finds it
  // without waiting.
  void Release(std::size_t index, HttpResult answer) {
    std::lock_guard lock(mutex_);
    // Answers can be released out of order. Releasing 1 first grows the list to two entries and
    // leaves entry 0 empty, so request 0 keeps waiting.
    if (released_.size() <= index) released_.resize(index + 1);
    released_[index] = std::move(answer);
    changed_.notify_all();
  }
  // Throws std::out_of_range if the request hasn't arrived, so call WaitForRequests first.
  std::thread::id ThreadOf(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return threads_.at(index);
  }

 private:
  mutable std::mutex mutex_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any changed_;
  std::vector<std::thread::id> threads_;
  std::vector<std::optional<HttpResult>> released_;
};

// Wires a real hub, settings store, SimBrief client and service to fake edges. Members are
// declared in dependency order, because later ones hold or use earlier ones and are destroyed
// before them.
class FlightServiceTest : public ::testing::Test {
 protected:
  // This body runs before any member is destroyed, so the hub is disposed while the service and
  // the recorder still exist. Left to member order, both would go before the hub.
  ~FlightServiceTest() override { hub_.Dispose(); }

  // Saves a fresh settings object, so everything but the identity goes back to its default.
  void SetIdentity(const char* identity) {
    BridgeSettings settings;
    settings.SimBriefIdentity = identity;
    settings_.Save(settings);
  }

  /// Makes `source_` the hub's source (a simulator, not the mock).
  void UseFakeSource() {
    // The hub gets a factory that returns the shared pointer, so the test keeps hold of the same
    // source and can push samples through it.
    hub_.Switch([this] { return source_; });
  }

  /// A sample of the fake source, `seconds` into the session.
  static sim::SimTelemetry Sample(double seconds, bool onGround = true) {
    sim::SimTelemetry sample;
    sample.SimTimeUtc = DateTimeOffset::FromParts(2024, 6, 1, 10, 0, 0);
    // Scales to ticks before the cast, so fractions of a second survive down to one tick.
    sample.SimTimeUtc.Ticks += static_cast<std::int64_t>(seconds * DateTimeOffset::TicksPerSecond);
    sample.Lat = 54.3776;
    // On the ground the position stays fixed at the EPGD coordinates. In the air the longitude
    // grows by 0.002 degrees a second, so at 60 s it is 18.5862, which gives the track points that
    // differ.
    sample.Lon = 18.4662 + (onGround ? 0 : seconds * 0.002);
    sample.OnGround = onGround;
    sample.AltFt = onGround ? 489 : 12000;
    sample.AglFt = onGround ? 0 : 11500;
    sample.GroundSpeedKt = onGround ? 0 : 300;
    sample.TrackTrue = 270;
    sample.HeadingTrue = 270;
    sample.SimRate = 1;
    return sample;
  }

  ManualClock clock_;
  TempDir temp_;
  CapturedLog log_;
  // Shared with the client below, so a test can queue answers and inspect requests after the
  // client has been built.
  std::shared_ptr<FakeHttpTransport> transport_ = std::make_shared<FakeHttpTransport>();
  SimBriefClient simBrief_{HttpClient(transport_, "1.2.3"), "https://simbrief.test"};
  BridgeSettingsStore settings_{temp_.Path() / "data", log_.MakeLogger("Settings")};
  sim::SimHub hub_{temp_.Path() / "traces", clock_, log_.MakeLogger("Hub")};
  std::shared_ptr<FakeSource> source_ =
      std::make_shared<FakeSource>("Fake simulator", sim::SimSourceKind::Msfs);
  FlightService service_{hub_, simBrief_, settings_,
                         {},   clock_,    log_.MakeLogger("Aislewing.Flight.FlightService")};
  // Declared last: it subscribes before a test can call Start, and it unsubscribes while the
  // service is still alive.
  Raised raised_{service_};
};

// Flies the built-in mock flight from stand to stand on simulated time and checks events, times,
// final position and track.
TEST_F(FlightServiceTest, WholeMockFlightThroughTheHubEndsAtTheDestination) {
  hub_.UseMock();
  service_.Start();
  EXPECT_THAT(raised_.Names(), ElementsAre("cabin", "changed"));
  {
    const auto snapshot = service_.Snapshot();
    EXPECT_EQ(snapshot.Phase, std::nullopt) << "no sample yet";
    EXPECT_EQ(snapshot.PlanStatus, "Mock flight plan");
    ASSERT_TRUE(snapshot.Plan);
    EXPECT_EQ(snapshot.Plan->Identity(), "mock:mock-epgd-eham");
  }

  // Two seconds of flight per sample, stand to stand.
  bool arrived = false;
  // The bound keeps a flight that never arrives from looping for ever: 20,000 steps of 2 s are
  // 40,000 s, a little over 11 simulated hours.
  for (int tick = 0; tick < 20'000 && !arrived; ++tick) {
    StepLoop(clock_, std::chrono::seconds(2));
    arrived = service_.Snapshot().Phase == FlightPhase::Arrived;
  }
  ASSERT_TRUE(arrived);
  // The hub is disposed before the results are read; the fixture's destructor disposes it a second
  // time.
  hub_.Dispose();

  std::vector<std::string> phases;
  std::vector<std::string> kinds;
  for (const auto& event : raised_.Events()) {
    kinds.push_back(event.Kind);
    if (event.Kind == "phase") phases.push_back(*event.To);
  }
  // ElementsAre compares the whole list, so a phase that is skipped, repeated or entered again out
  // of order fails the test.
  EXPECT_THAT(phases,
              ElementsAre("AtGate", "Boarding", "DoorsClosed", "Pushback", "TaxiOut", "Takeoff",
                          "Climb", "Cruise", "Descent", "Approach", "Landed", "TaxiIn", "Arrived"));
  // The departure is marked as the aircraft leaves the stand, just before that phase event.
  const auto departure = std::find(kinds.begin(), kinds.end(), "departure");
  ASSERT_NE(departure, kinds.end());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "departure"), 1);
  EXPECT_EQ(*(departure + 1), "phase");

  const auto snapshot = service_.Snapshot();
  const auto latest = hub_.Latest();
  ASSERT_TRUE(latest);
  ASSERT_TRUE(snapshot.Plan && snapshot.Info);
  EXPECT_LT(sim::Geo::DistanceKm(latest->Lat, latest->Lon, snapshot.Plan->Destination.Lat,
                                 snapshot.Plan->Destination.Lon),
            3);
  // The remaining distance has to be exactly 0 on arrival, while the position above may lie up to
  // 3 km from the destination's coordinates.
  EXPECT_EQ(snapshot.Info->DistanceToDestinationNm, 0);
  ASSERT_TRUE(snapshot.DepartureAt && snapshot.TakeoffAt && snapshot.LandedAt);
  EXPECT_LT(*snapshot.DepartureAt, *snapshot.TakeoffAt);
  EXPECT_LT(*snapshot.TakeoffAt, *snapshot.LandedAt);
  EXPECT_FALSE(snapshot.DepartureSkipped);
  EXPECT_TRUE(snapshot.Warnings.empty());
  EXPECT_EQ(snapshot.PlanStatus, "Mock flight plan");

  // The flown track runs from Gdańsk to Amsterdam.
  const auto track = service_.Track();
  ASSERT_FALSE(track.empty());
  // The track is a list of segments, and each point stores longitude first. The distance function
  // takes latitude first, hence the index order 1, 0 below.
  const auto& first = track.front().front();
  const auto& last = track.back().back();
  EXPECT_LT(sim::Geo::DistanceKm(first[1], first[0], 54.3776, 18.4662), 5);
  EXPECT_LT(sim::Geo::DistanceKm(last[1], last[0], snapshot.Plan->Destination.Lat,
                                 snapshot.Plan->Destination.Lon),
            5);
}

// Sends the same kind of reset twice, first without and then with an identity, to show that the
// reset itself doesn't depend on the import.
TEST_F(FlightServiceTest, FlightResetClearsTheFlightAndImportsOnAWorkerWhenAnIdentityIsSet) {
  GatedAnswers answers(*transport_);
  UseFakeSource();
  service_.Start();
  EXPECT_THAT(raised_.Names(), ElementsAre("cabin", "changed")) << "no identity: no import";

  // Without an identity a new simulator flight starts no import.
  for (int s = 0; s <= 60; s += 2) source_->Send(Sample(s, false));
  ASSERT_FALSE(service_.Track().empty());
  // The reset sample simply continues the series two seconds later; the NewFlight flag is what
  // marks it as another flight.
  sim::SimTelemetry reset = Sample(62, false);
  reset.NewFlight = true;
  source_->Send(reset);
  EXPECT_TRUE(service_.Track().empty()) << "the reset clears the track";
  EXPECT_FALSE(service_.Snapshot().Importing);
  EXPECT_TRUE(transport_->Requests().empty());

  SetIdentity("123456");
  for (int s = 64; s <= 120; s += 2) source_->Send(Sample(s, false));
  ASSERT_FALSE(service_.Track().empty());
  // Drops what was raised so far, so that index 0 below is the first event caused by the reset.
  raised_.Clear();
  reset = Sample(122, false);
  reset.NewFlight = true;
  source_->Send(reset);

  // The sample thread came back at once: the request waits on a worker thread.
  ASSERT_TRUE(answers.WaitForRequests(1));
  EXPECT_NE(answers.ThreadOf(0), std::this_thread::get_id());
  {
    const auto snapshot = service_.Snapshot();
    EXPECT_TRUE(snapshot.Importing);
    EXPECT_TRUE(service_.Track().empty());
    // The reset sample is itself airborne at 12,000 ft and 300 kt, so the new flight goes straight
    // to Cruise without passing the ground phases.
    EXPECT_EQ(snapshot.Phase, FlightPhase::Cruise);
  }
  const auto names = raised_.Names();
  // Fatal on purpose, since the lines below index the first three names. They are read after the
  // request has arrived, so Changed for the start must be raised before the request goes out.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "event flight-reset");
  EXPECT_EQ(names[1], "event phase Cruise");
  EXPECT_EQ(names[2], "changed") << "the import starts after the flight events";

  answers.Release(0, FakeHttpTransport::Response(200, test::GoodOfpJson()));
  // The Changed raised when the import started is one of the three, because nothing was cleared
  // after the reset was sent.
  ASSERT_TRUE(raised_.WaitForChanged(3));  // start, plan set, end
  const auto snapshot = service_.Snapshot();
  EXPECT_FALSE(snapshot.Importing);
  ASSERT_TRUE(snapshot.Plan);
  EXPECT_EQ(snapshot.Plan->OfpId, "178245361");
  EXPECT_EQ(snapshot.PlanStatus, "SimBrief OFP 178245361 loaded");
  ASSERT_EQ(transport_->Requests().size(), 1u);
  // An identity made of digits is sent as the userid parameter.
  EXPECT_THAT(transport_->Requests()[0].Url, HasSubstr("userid=123456"));
}

// Starts two imports on one service and releases their answers in both orders. Whichever comes
// back first, the plan and the status must end up as those of the second request.
TEST_F(FlightServiceTest, OverlappingImportsLetTheNewestRequestWin) {
  struct Case {
    const char* Name;
    /// Which request is answered first (0 the older, 1 the newer).
    std::size_t First;
    HttpResult OlderAnswer;
    /// Importing after the first answer.
    bool ImportingBetween;
    std::string FinalOfp;
    std::string FinalStatus;
  };
  // When the newer answer comes first, importing ends at once although the older request is still
  // held. When the older one comes first, its plan is used for the time being and importing stays
  // true until the newer one replaces it.
  const std::vector<Case> cases = {
      {"newer answers first", 1, FakeHttpTransport::Response(200, OfpJson("1001")), false, "1002",
       "SimBrief OFP 1002 loaded"},
      {"older answers first", 0, FakeHttpTransport::Response(200, OfpJson("1001")), true, "1002",
       "SimBrief OFP 1002 loaded"},
      {"older fails after the newer", 1, FakeHttpTransport::Response(500, "down"), false, "1002",
       "SimBrief OFP 1002 loaded"},
  };
  SetIdentity("jane");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.Name);
    // A transport, gate and service for each case, so request numbers start at 0 again and no plan
    // is carried over.
    auto gatedTransport = std::make_shared<FakeHttpTransport>();
    GatedAnswers answers(*gatedTransport);
    const SimBriefClient client(HttpClient(gatedTransport, "1.2.3"), "https://simbrief.test");
    // Never started: imports work without Start. It is declared after the gate and so destroyed
    // before it.
    FlightService service(hub_, client, settings_, {}, clock_, log_.MakeLogger());
    Raised raised(service);
    service.SetPlan(std::nullopt, "No flight plan");

    // Waiting for request 0 before starting the second import fixes the numbering. Without that
    // wait the two workers could reach the gate in either order.
    ASSERT_TRUE(service.StartImport());
    ASSERT_TRUE(answers.WaitForRequests(1));
    ASSERT_TRUE(service.StartImport());
    ASSERT_TRUE(answers.WaitForRequests(2));
    EXPECT_TRUE(service.Snapshot().Importing);

    const std::size_t second = 1 - c.First;
    const auto answerOf = [&](std::size_t index) {
      return index == 0 ? c.OlderAnswer : FakeHttpTransport::Response(200, OfpJson("1002"));
    };
    raised.Clear();
    answers.Release(c.First, answerOf(c.First));
    ASSERT_TRUE(raised.WaitForChanged(2));  // the plan set and the end of its request
    EXPECT_EQ(service.Snapshot().Importing, c.ImportingBetween);

    raised.Clear();
    answers.Release(second, answerOf(second));
    // A newer answer that comes last raises two events, for its plan and for its end. An older one
    // that comes last raises just the one for its end, because its plan or its error is dropped.
    ASSERT_TRUE(raised.WaitForChanged(second == 1 ? 2 : 1));
    const auto snapshot = service.Snapshot();
    EXPECT_FALSE(snapshot.Importing);
    ASSERT_TRUE(snapshot.Plan);
    EXPECT_EQ(snapshot.Plan->OfpId, c.FinalOfp);
    EXPECT_EQ(snapshot.PlanStatus, c.FinalStatus);
  }
}

// Runs imports on the calling thread, so results can be checked without a wait. ImportSimBrief
// returns nullopt on success and the text for the user otherwise.
TEST_F(FlightServiceTest, ImportWithoutIdentityOrAnswerKeepsThePlan) {
  UseFakeSource();
  service_.Start();
  service_.SetPlan(std::nullopt, "No flight plan");
  raised_.Clear();

  EXPECT_EQ(service_.ImportSimBrief(), "Set your SimBrief username or pilot ID first.");
  EXPECT_TRUE(raised_.Names().empty());
  EXPECT_FALSE(service_.StartImport());
  EXPECT_TRUE(transport_->Requests().empty());

  SetIdentity("Jane Doe");
  transport_->Enqueue(FakeHttpTransport::Response(200, test::GoodOfpJson()));
  EXPECT_EQ(service_.ImportSimBrief(), std::nullopt);
  EXPECT_EQ(service_.Snapshot().PlanStatus, "SimBrief OFP 178245361 loaded");
  // One Changed each for the start, the new plan and the end. A failed import sets no plan, which
  // is why the loop below expects two.
  EXPECT_THAT(raised_.Names(), ElementsAre("changed", "changed", "changed"));

  struct Failure {
    HttpResult Answer;
    std::string Message;
  };
  // The second entry shows that the status text in the 404 body is passed on unchanged. An empty
  // Message means the exact wording isn't checked, only that there is one and that PlanStatus
  // repeats it.
  const std::vector<Failure> failures = {
      {FakeHttpTransport::Failure(HttpErrorKind::Timeout), "SimBrief didn't answer in time."},
      {FakeHttpTransport::Response(404, R"({"fetch":{"status":"Error: Unknown UserID"}})"),
       "Error: Unknown UserID"},
      {FakeHttpTransport::Response(200, "<html>"), ""},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.Message);
    raised_.Clear();
    transport_->Enqueue(failure.Answer);
    const auto message = service_.ImportSimBrief();
    ASSERT_TRUE(message);
    if (!failure.Message.empty()) {
      EXPECT_EQ(*message, failure.Message);
    }
    const auto snapshot = service_.Snapshot();
    EXPECT_EQ(snapshot.PlanStatus, "SimBrief import failed: " + *message);
    ASSERT_TRUE(snapshot.Plan) << "the old plan stays";
    EXPECT_EQ(snapshot.Plan->OfpId, "178245361");
    EXPECT_FALSE(snapshot.Importing);
    EXPECT_THAT(raised_.Names(), ElementsAre("changed", "changed"));
  }
}

// Imports the same OFP twice while the mock is flying. The first import replaces the mock's
// flight, and the second must leave it running.
TEST_F(FlightServiceTest, ImportSwitchesTheMockOnlyToAnotherPlan) {
  SetIdentity("123456");
  hub_.UseMock();
  service_.Start();
  // Bound to the URL, so this one answer serves both imports.
  transport_->AnswerUrl(simBrief_.UrlFor("123456"),
                        FakeHttpTransport::Response(200, test::GoodOfpJson()));

  EXPECT_EQ(service_.ImportSimBrief(), std::nullopt);
  // Fetched after the import, so this is the mock that flies the imported plan. The pointer is
  // kept for the identity check after the second import.
  const auto mock = std::dynamic_pointer_cast<sim::MockSimSource>(hub_.Current());
  ASSERT_TRUE(mock);
  ASSERT_TRUE(mock->Scenario()->Plan);
  EXPECT_EQ(mock->Scenario()->Plan->OfpId, "178245361");
  EXPECT_EQ(service_.Snapshot().PlanStatus, "SimBrief OFP 178245361 flown by the mock flight");

  EXPECT_EQ(service_.ImportSimBrief(), std::nullopt);
  // Comparing pointers proves that the source wasn't rebuilt; a new mock with an equal plan would
  // have restarted the flight.
  EXPECT_EQ(hub_.Current(), mock) << "the mock already flies this plan";
  EXPECT_EQ(service_.Snapshot().PlanStatus, "SimBrief OFP 178245361 loaded");
}

TEST_F(FlightServiceTest, HandlersMayCallBackIntoTheServiceFromAnyThread) {
  // A handler that asks the service again on another thread it waits for (as a service with a
  // lock of its own would), then on its own thread. Raising under the service's lock would leave
  // the other thread stuck.
  std::atomic<int> calls{0};
  std::atomic<int> stuck{0};
  std::vector<std::thread> helpers;  // joined at the end, when no lock can be held any more
  const auto callBack = [&] {
    ++calls;
    std::promise<void> done;
    // The future has to be taken before the promise is moved into the thread, because a moved-from
    // promise has no shared state.
    auto answered = done.get_future();
    helpers.emplace_back([this, done = std::move(done)]() mutable {
      (void)service_.Track();
      (void)service_.PaActive();
      done.set_value();
    });
    // If the event were raised under the service's lock, the helper would block on that lock while
    // this handler waits for the helper. The guard turns that deadlock into a count in stuck.
    if (answered.wait_for(kGuard) != std::future_status::ready) {
      ++stuck;
      // Skips the calls on this thread, which could block for good if the lock is held.
      return;
    }
    (void)service_.Snapshot();
    (void)service_.Plan();
  };
  // Subscribed before Start, so callBack sees the same events as the recorder. The comparison of
  // the two counts at the end relies on that.
  service_.FlightEventRaised().Subscribe([&](const FlightEvent&) { callBack(); });
  service_.Changed().Subscribe(callBack);
  service_.CabinChanged().Subscribe(callBack);

  UseFakeSource();
  service_.Start();
  for (int s = 0; s <= 10; ++s) {
    auto sample = Sample(s);
    // The first two samples lack the variable and the other nine carry it at 1.0, so it appears in
    // the middle of the run.
    if (s >= 2) {
      sample.LVars =
          std::make_shared<const sim::LVarMap>(sim::LVarMap{{CabinSignals::AislewingPaLVar, 1.0}});
    }
    clock_.Advance(std::chrono::seconds(1));
    source_->Send(sample);
  }
  // Besides the samples, direct calls must raise their events outside the lock too; these three
  // cover a forced phase, a departure and a plan change.
  service_.ForcePhase(FlightPhase::Boarding);
  EXPECT_TRUE(service_.DepartNow());
  service_.SetPlan(std::nullopt, "No flight plan");

  for (auto& helper : helpers) helper.join();
  EXPECT_EQ(stuck.load(), 0);
  const auto names = raised_.Names();
  for (const char* expected :
       {"event phase AtGate", "cabin", "event phase Boarding", "event departure", "changed"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_EQ(calls.load(), static_cast<int>(names.size()));
}

// Breaks the settings file for good and checks that the warning is rate limited while phases are
// still worked out.
TEST_F(FlightServiceTest, UnreadableSettingsAreReportedOnceAMinuteAndTheFlightGoesOn) {
  // The service hasn't created the data directory at this point, and the link can't be made
  // without it.
  fs::create_directories(settings_.DataDir());
  // A link that points at itself can't be opened, so every read of the settings fails.
  fs::create_symlink("settings.json", settings_.SettingsPath());
  UseFakeSource();
  service_.Start();
  const auto warnings = [&] {
    int count = 0;
    for (const auto& entry : log_.Entries()) {
      // Filters by level, text and category, so entries from the settings store's own logger
      // aren't counted. The combined condition adds 1 or 0.
      count += entry.Level == LogLevel::Warning &&
               entry.Message.find("settings") != std::string::npos &&
               entry.Category == "Aislewing.Flight.FlightService";
    }
    return count;
  };
  EXPECT_EQ(warnings(), 1) << "the source change reports it too";
  EXPECT_THAT(raised_.Names(), ElementsAre("cabin", "changed"));

  const int before = warnings();
  // Ninety samples one second apart: the first one warns, the one at 60 s warns again, and the
  // next would be due at 120 s. The warning from the source change doesn't use up the first
  // minute, or the sample at 0 s would stay silent.
  for (int s = 0; s < 90; ++s) {
    clock_.Advance(std::chrono::seconds(1));
    source_->Send(Sample(s));
  }
  EXPECT_EQ(warnings() - before, 2) << "at 0 s and at 60 s";
  const auto snapshot = service_.Snapshot();
  EXPECT_EQ(snapshot.Phase, FlightPhase::AtGate);
  ASSERT_TRUE(snapshot.Cabin);
  EXPECT_EQ(snapshot.Cabin->Seatbelt, std::nullopt) << "signs ignored by default";
}

// Moves the aircraft and changes the planned type against one fixed simulator aircraft, and
// compares the full warning list for each combination.
TEST_F(FlightServiceTest, SnapshotWarnsOfAFarOriginAndAnotherAircraftType) {
  // Set before the switch to this source. The planned type is compared with the B738 inside the
  // model string, not with the title.
  source_->aircraft = sim::SimAircraft{
      "Boeing 737-800", "TT:ATCCOM.AC_MODEL B738.0.text", "PH-BXA", "", 2, std::nullopt};
  UseFakeSource();
  service_.Start();
  sim::FlightPlan plan;
  plan.Source = "simbrief";
  plan.Origin = sim::PlanAirport{"EPGD", "GDN", "Gdansk", 54.3776, 18.4662, 489, 60};
  plan.Destination = sim::PlanAirport{"EHAM", "AMS", "Amsterdam", 52.3081, 4.7642, -11, 60};
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>(sim::FlightPlan::RouteList{
      {"EPGD", 54.3776, 18.4662, 0, 489}, {"EHAM", 52.3081, 4.7642, 5400, -11}});
  struct Case {
    const char* Type;
    double LonOffsetDeg;
    std::vector<std::string> Warnings;
  };
  // The type comparison ignores case, as b738 shows. At this latitude 0.1 degrees of longitude is
  // about 6.5 km, shown as 6, so the distance limit lies between that and the 4.5 km that passes.
  const std::vector<Case> cases = {
      {"b738", 0, {}},
      {"A20N", 0, {"The flight plan is for a A20N, but the sim aircraft reports B738."}},
      {"B738", 0.07, {}},  // about 4.5 km from the origin
      {"B738", 0.1, {"The flight plan departs from EPGD, but the aircraft is 6 km away from it."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    plan.AircraftIcao = c.Type;
    // The plan goes in before the sample, so the sample is judged against this case's plan. The
    // third case expects no warnings right after one that had some, so old warnings must not
    // linger.
    service_.SetPlan(plan, "test");
    auto sample = Sample(0);
    sample.Lon += c.LonOffsetDeg;
    source_->Send(sample);
    EXPECT_EQ(service_.Snapshot().Warnings, c.Warnings);
  }
}

// Pins how a type is taken from the simulator's model text: the marker before it and the suffix
// after it are dropped, with an underscore or a space as separator. A bare type is trimmed, and
// blank text gives nullopt, not an empty string.
TEST(FlightServiceTypes, TypeFromAtcModel) {
  struct Case {
    const char* Model;
    std::optional<std::string> Type;
  };
  const std::vector<Case> cases = {
      {"ATCCOM.AC_MODEL_A20N.0.text", "A20N"},
      {"AC_MODEL B738", "B738"},
      {"  B77W ", "B77W"},
      {" \t", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlightService::TypeFromAtcModel(c.Model), c.Type) << c.Model;
  }
}

}  // namespace
}  // namespace aislewing::flight
