#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PacedTestSupport.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/PoiService.hpp"
#include "pois/PoiSourceError.hpp"
#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::pois {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

constexpr double KmPerDegree = 111.19492664455873;  // on the equator, radius 6371 km

/// A place source whose answers the test sets: candidates, detailed places by id, extracts by
/// wiki and title. Candidates and Extracts can be held (until released or stopped) or made to
/// throw; every call is recorded. Extracts may first send one request on a paced lane, as the
/// encyclopedia's do.
class FakeSource final : public IPoiSource {
 public:
  std::vector<PoiCandidate> Candidates(const std::vector<sim::LatLon>&, double km,
                                       std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++candidateCalls_;
    lastKm_ = km;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return !holdCandidates_; });
    if (stop.stop_requested()) throw PoiSourceError({PacedErrorKind::Cancelled, 0, "cancelled"});
    if (!candidateFailures_.empty()) {
      auto fail = candidateFailures_.front();
      candidateFailures_.erase(candidateFailures_.begin());
      lock.unlock();
      fail();
    }
    return candidates_;
  }

  std::vector<Poi> Details(const std::vector<PoiCandidate>& candidates, std::stop_token) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    std::vector<Poi> result;
    for (const auto& candidate : candidates) {
      ids.push_back(candidate.Id);
      if (auto found = details_.find(candidate.Id); found != details_.end()) {
        result.push_back(found->second);
      }
    }
    detailCalls_.push_back(ids);
    return result;
  }

  std::optional<Poi> PlaceServed(const std::string&, std::stop_token) override {
    return std::nullopt;
  }

  std::map<std::string, std::string> Extracts(const std::string& wiki,
                                              const std::vector<std::string>& titles,
                                              std::stop_token stop) override {
    if (PacedHttp* lane = Lane()) {
      std::string joined;
      for (const auto& title : titles) joined += (joined.empty() ? "" : "|") + title;
      const PacedResult sent = lane->Send(
          [&] { return HttpRequest::Get("https://wiki.test/" + joined); }, std::nullopt, stop);
      if (!sent.Ok()) throw PoiSourceError(sent.Error());
    }
    std::unique_lock lock(mutex_);
    extractCalls_.push_back({wiki, titles});
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return !holdExtracts_; });
    if (stop.stop_requested()) throw PoiSourceError({PacedErrorKind::Cancelled, 0, "cancelled"});
    if (extractFailure_) throw PoiSourceError({PacedErrorKind::Answered, 503, *extractFailure_});
    std::map<std::string, std::string> answer;
    for (const auto& title : titles) {
      if (auto found = texts_.find(wiki + "|" + title); found != texts_.end()) {
        answer.emplace(title, found->second);
      }
    }
    return answer;
  }

  void SetCandidates(std::vector<PoiCandidate> candidates) {
    std::lock_guard lock(mutex_);
    candidates_ = std::move(candidates);
  }
  void AddDetail(Poi poi) {
    std::lock_guard lock(mutex_);
    details_[poi.Id] = std::move(poi);
  }
  void SetText(const std::string& wiki, const std::string& title, std::string text) {
    std::lock_guard lock(mutex_);
    texts_[wiki + "|" + title] = std::move(text);
  }
  void FailCandidates(std::function<void()> fail) {
    std::lock_guard lock(mutex_);
    candidateFailures_.push_back(std::move(fail));
  }
  void FailExtracts(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    extractFailure_ = std::move(message);
  }
  void HoldCandidates(bool hold) {
    std::lock_guard lock(mutex_);
    holdCandidates_ = hold;
    changed_.notify_all();
  }
  void HoldExtracts(bool hold) {
    std::lock_guard lock(mutex_);
    holdExtracts_ = hold;
    changed_.notify_all();
  }
  /// Sends each extract request on `lane` (which must outlive the source's use) before answering.
  void SendExtractsThrough(PacedHttp& lane) {
    std::lock_guard lock(mutex_);
    lane_ = &lane;
  }
  int CandidateCalls() const {
    std::lock_guard lock(mutex_);
    return candidateCalls_;
  }
  double LastKm() const {
    std::lock_guard lock(mutex_);
    return lastKm_;
  }
  std::vector<std::vector<std::string>> DetailCalls() const {
    std::lock_guard lock(mutex_);
    return detailCalls_;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> ExtractCalls() const {
    std::lock_guard lock(mutex_);
    return extractCalls_;
  }

 private:
  PacedHttp* Lane() const {
    std::lock_guard lock(mutex_);
    return lane_;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<PoiCandidate> candidates_;
  std::map<std::string, Poi> details_;
  std::map<std::string, std::string> texts_;
  std::vector<std::function<void()>> candidateFailures_;
  std::optional<std::string> extractFailure_;
  bool holdCandidates_ = false;
  bool holdExtracts_ = false;
  PacedHttp* lane_ = nullptr;
  int candidateCalls_ = 0;
  double lastKm_ = 0;
  std::vector<std::vector<std::string>> detailCalls_;
  std::vector<std::pair<std::string, std::vector<std::string>>> extractCalls_;
};

PoiCandidate MakeCandidate(std::string id, std::string type, double lat, double lon,
                           std::int32_t sitelinks) {
  return PoiCandidate{std::move(id), std::move(type), lat, lon, sitelinks, false, false};
}

Poi Detailed(const PoiCandidate& candidate, std::optional<std::string> country = std::nullopt,
             PoiTexts wikipedia = {}) {
  Poi poi;
  poi.Id = candidate.Id;
  poi.Type = candidate.Type;
  poi.Lat = candidate.Lat;
  poi.Lon = candidate.Lon;
  poi.Sitelinks = candidate.Sitelinks;
  poi.Names = MakeShared(PoiTexts{{"en", candidate.Id + " en"}, {"de", candidate.Id + " de"}});
  poi.Country = std::move(country);
  if (!wikipedia.empty()) poi.Wikipedia = MakeShared(std::move(wikipedia));
  return poi;
}

/// A plan along the equator from 0° to `degrees` east (about 111 km per degree), 75 minutes.
sim::FlightPlan EquatorPlan(double degrees = 9, std::optional<double> cruiseFt = 35000,
                            double seconds = 4500) {
  sim::FlightPlan plan;
  plan.Source = "mock";
  plan.Origin = {"AAAA", {}, "A", 0, 0, 0, {}};
  plan.Destination = {"BBBB", {}, "B", 0, degrees, 0, {}};
  plan.CruiseAltFt = cruiseFt;
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>(
      sim::FlightPlan::RouteList{{"AAAA", 0, 0, 0, 0}, {"BBBB", 0, degrees, seconds, 0}});
  return plan;
}

/// The encyclopedia's lane on a clock of its own (so that the askers' 10 s never run out
/// meanwhile), over a transport that answers every request "ok", and a flood of six requests on
/// it: one on its way with its answer held, five waiting behind it.
struct FloodedLane {
  explicit FloodedLane(Logger logger)
      : Transport(std::make_shared<aislewing::test::FakeHttpTransport>()),
        Lane(
            std::make_shared<const HttpClient>(Transport, HttpClientOptions{30s, "Aislewing/test"}),
            Clock, PacedHttp::Options{.Interval = 350ms}, std::move(logger)) {
    Transport->SetFallback([](const HttpRequest&, std::stop_token) {
      return aislewing::test::FakeHttpTransport::Response(200, "ok");
    });
  }

  /// Sends the flood for `client` (the bridge's own when empty), as requests a seat waits for
  /// when `priority`; false when they did not all reach the lane.
  bool Flood(const std::string& client, bool priority) {
    Transport->HoldAnswers();
    for (std::size_t i = 0; i < 6; ++i) {
      Requests.push_back(std::async(std::launch::async, [this, client, priority, i] {
        const auto turns = PacedHttp::ClientScope(client);
        const auto send = [&] {
          return Lane.Send(
              [&] { return HttpRequest::Get("https://wiki.test/flood" + std::to_string(i)); },
              std::nullopt, {});
        };
        if (!priority) return send();
        const auto seat = PacedHttp::PriorityScope();
        return send();
      }));
      if (!(i == 0 ? Transport->WaitForHeld(1) : Eventually([&] { return Lane.Waiting() == i; }))) {
        return false;
      }
    }
    return true;
  }
  /// Lets the held answer go and the lane send what waits, a spacing at a time; false when it
  /// stopped short.
  bool Drain() {
    Transport->ReleaseAnswers();
    for (int i = 0; i < 6; ++i) {
      if (!Clock.WaitForSleepers(1)) return false;
      Clock.Advance(350ms);
    }
    for (auto& request : Requests) {
      if (!request.get().Ok()) return false;
    }
    return true;
  }
  /// What went out, in order, by the path after the host ("flood0", a title).
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const auto& request : Transport->Requests()) sent.push_back(request.Url.substr(18));
    return sent;
  }

  aislewing::test::ManualClock Clock;
  std::shared_ptr<aislewing::test::FakeHttpTransport> Transport;
  PacedHttp Lane;
  std::vector<std::future<PacedResult>> Requests;
};

class PoiServiceTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t StartVersion = 1000;

  PoiServiceTest() { Make(); }
  ~PoiServiceTest() override {
    if (service) service->Stop();
  }

  void Make(RouteGate* routeGate = nullptr) {
    service =
        std::make_unique<PoiService>([this] { return Plan(); },
                                     [this](std::function<void()> handler) {
                                       notify = std::move(handler);
                                       return std::function<void()>();
                                     },
                                     source, clock, StartVersion, routeGate, log.MakeLogger());
    service->Changed().Subscribe([this] { ++changes; });
  }
  std::optional<sim::FlightPlan> Plan() {
    std::lock_guard lock(planMutex);
    return plan;
  }
  void SetPlan(std::optional<sim::FlightPlan> next) {
    std::lock_guard lock(planMutex);
    plan = std::move(next);
  }
  PoisState State(std::optional<double> flownKm = std::nullopt) {
    return service->State(nullptr, flownKm);
  }
  /// Starts with the equator plan and waits for the published corridor.
  void Publish(sim::FlightPlan flight = EquatorPlan()) {
    SetPlan(std::move(flight));
    service->Start();
    // The log line comes last, after the publication and its event.
    ASSERT_TRUE(Eventually([&] { return log.Contains("POI corridor: "); }));
  }
  /// The standard corridor: a castle 5.6 km north (left), a city, a sea, and a castle whose
  /// details never come.
  void StandardCandidates() {
    const auto castle = MakeCandidate("Q1", "castle", 0.05, 2, 100);
    const auto city = MakeCandidate("Q2", "city", -0.3, 4, 200);
    const auto sea = MakeCandidate("Q3", "sea", 0, 6, 300);
    const auto lost = MakeCandidate("Q4", "castle", 0.1, 7, 150);
    source.SetCandidates({castle, city, sea, lost});
    source.AddDetail(Detailed(castle, std::nullopt, {{"fr", "Château"}, {"en", "Castle"}}));
    source.AddDetail(Detailed(city, "NL"));
    source.AddDetail(Detailed(sea));
  }

  aislewing::test::ManualClock clock;
  aislewing::test::CapturedLog log;
  FakeSource source;
  aislewing::test::ManualClock gateClock;
  std::unique_ptr<RouteGate> gate;
  std::mutex planMutex;
  std::optional<sim::FlightPlan> plan;
  std::function<void()> notify;
  std::atomic<int> changes{0};
  std::unique_ptr<PoiService> service;
};

TEST(PoiServiceRules, WidthKeyAndRequestOfAPlan) {
  struct WidthCase {
    std::optional<double> CruiseFt;
    double WidthKm;
  };
  for (const auto& c : {WidthCase{std::nullopt, 200}, WidthCase{35000, 200},
                        WidthCase{10000, 197.07}, WidthCase{500, 62.32}}) {
    EXPECT_NEAR(PoiService::CorridorWidthKm(EquatorPlan(9, c.CruiseFt)), c.WidthKm, 0.01);
  }
  EXPECT_EQ(PoiService::RouteKey({{54.37764, 18.46622}, {52.3086, 4.7639}}, 200),
            "54.3776,18.4662;52.3086,4.7639|200.0");

  // One waypoint: the path is the origin and the destination, timed by the planned air time.
  auto plan = EquatorPlan(3);
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>(
      sim::FlightPlan::RouteList{{"X", 1, 1, 0, 0}});
  plan.PlannedAirSeconds = 3600;
  const auto request = PoiService::RequestFor(plan);
  EXPECT_EQ(request.Path, (std::vector<sim::LatLon>{{0, 0}, {0, 3}}));
  EXPECT_EQ(request.Route, "0.0000,0.0000;0.0000,3.0000|200.0");
  EXPECT_DOUBLE_EQ(request.Timeline->Minutes().back(), 60);
}

TEST(PoiServiceRules, HitsArePlacedAlongTheRouteAndLimitedNearItsEnds) {
  struct Case {
    const char* Name;
    double Lat;
    double Lon;
    std::optional<double> AlongKm;  ///< none: dropped
    double OffsetKm;
  };
  const double d = 1 / KmPerDegree;
  const double lastKm = 9 / d;
  const Case cases[] = {
      {"10 km left", 10 * d, 4.5, 4.5 / d, -10},
      {"10 km right", -10 * d, 4.5, 4.5 / d, 10},
      {"70 km off, 30 km after departure", 70 * d, 30 * d, std::nullopt, 0},
      {"70 km off, half-way", 70 * d, 4.5, 4.5 / d, -70},
      {"210 km off", 210 * d, 4.5, std::nullopt, 0},
      {"220 km off", 220 * d, 4.5, std::nullopt, 0},
      {"20 km beyond the destination", 0, 9 + 20 * d, lastKm, 20},
      {"70 km beyond the destination", 0, 9 + 70 * d, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Poi poi;
    poi.Id = "Q1";
    poi.Lat = c.Lat;
    poi.Lon = c.Lon;
    const PoiDatabase database({poi});
    const auto hits = PoiService::CorridorHits(database, {{0, 0}, {0, 9}}, 200);
    if (!c.AlongKm) {
      EXPECT_TRUE(hits.empty()) << c.Name;
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.Name;
    EXPECT_NEAR(hits[0].AlongKm, *c.AlongKm, 0.05) << c.Name;
    EXPECT_NEAR(hits[0].OffsetKm, c.OffsetKm, 0.05) << c.Name;
  }

  // Ordered by AlongKm, each place once although several samples reach it.
  Poi far = {};
  far.Id = "Q9";
  far.Lon = 6;
  Poi near = {};
  near.Id = "Q8";
  near.Lon = 2;
  const PoiDatabase database({far, near});
  const auto hits = PoiService::CorridorHits(database, {{0, 0}, {0, 9}}, 200);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Place->Id, "Q8");
  EXPECT_EQ(hits[1].Place->Id, "Q9");
}

TEST_F(PoiServiceTest, VersionsAndEventsFollowResetsAndThePublication) {
  // Without a plan every notification resets: one version and one event each.
  service->Start();
  notify();
  EXPECT_EQ(State().Version, StartVersion + 2);
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(State().Loading);

  // A plan: loading; the same plan again while the build runs changes nothing.
  StandardCandidates();
  source.HoldCandidates(true);
  SetPlan(EquatorPlan());
  notify();
  EXPECT_EQ(State().Version, StartVersion + 3);
  EXPECT_TRUE(State().Loading);
  notify();
  EXPECT_EQ(State().Version, StartVersion + 3);
  EXPECT_EQ(changes, 3);

  source.HoldCandidates(false);
  ASSERT_TRUE(Eventually([&] { return log.Contains("POI corridor: "); }));
  const auto state = State();
  EXPECT_EQ(state.Version, StartVersion + 4);
  EXPECT_FALSE(state.Loading);
  EXPECT_EQ(state.WidthKm, 200);
  EXPECT_EQ(changes, 4);
  EXPECT_DOUBLE_EQ(source.LastKm(), 230);
  // The same plan once built: nothing; no plan: reset to empty.
  notify();
  EXPECT_EQ(State().Version, StartVersion + 4);
  SetPlan(std::nullopt);
  notify();
  EXPECT_EQ(State(), (PoisState{false, StartVersion + 5, 0, 0, std::nullopt, false, 0}));
  EXPECT_TRUE(service->Next().empty());
  EXPECT_TRUE(service->Places().empty());
  EXPECT_FALSE(service->Find("Q1"));
}

TEST_F(PoiServiceTest, BuildPicksPlacesAndReplacesThoseWithoutDetails) {
  StandardCandidates();
  Publish();
  // Round 0 asks for the picks and the context; round 1 runs without the lost castle and, with
  // no new pick, asks for nothing.
  const auto calls = source.DetailCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), "Q4"), calls[0].end());
  EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), "Q3"), calls[0].end());

  const auto corridor = service->Current();
  std::vector<std::string> ids;
  for (const auto& entry : *corridor.Entries) ids.push_back(entry.Poi.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Q1", "Q2", "Q3"}));
  EXPECT_TRUE((*corridor.Entries)[0].PopupKm.has_value());
  EXPECT_FALSE((*corridor.Entries)[2].PopupKm.has_value());  // a sea never pops up
  EXPECT_NEAR((*corridor.Entries)[0].OffsetKm, -5.56, 0.01);
  std::vector<std::string> context;
  for (const auto& entry : *corridor.Context) context.push_back(entry.Poi.Id);
  EXPECT_EQ(context, (std::vector<std::string>{"Q2", "Q3"}));
  ASSERT_EQ(service->Places().size(), 1u);
  EXPECT_EQ(service->Places()[0].Id, "Q2");
  EXPECT_EQ(State().Count, 3);
  EXPECT_TRUE(service->Find("Q2"));
  EXPECT_FALSE(service->Find("Q4"));
}

TEST_F(PoiServiceTest, FailedAttemptsAreRetriedThenGivenUp) {
  StandardCandidates();
  const std::string problem = "Points of interest couldn't be fetched: ";
  for (int i = 0; i < 3; ++i) {
    source.FailCandidates([] { throw PoiSourceError({PacedErrorKind::Answered, 500, "boom"}); });
  }
  // Ruling: any failure, not only the outside service's, is one attempt.
  source.FailCandidates([] { throw std::logic_error("odd"); });
  SetPlan(EquatorPlan());
  service->Start();
  for (const auto pause : {15s, 60s, 300s}) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(pause);
  }
  ASSERT_TRUE(Eventually([&] { return log.Contains(problem + "odd"); }));
  EXPECT_FALSE(State().Loading);
  std::vector<std::string> warnings;
  for (const auto& entry : log.Entries()) {
    if (entry.Level == LogLevel::Warning) warnings.push_back(entry.Message);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                problem + "boom. Trying again in 15 s.", problem + "boom. Trying again in 60 s.",
                problem + "boom. Trying again in 300 s.", problem + "odd. Trying again in 45 s."}));
  EXPECT_FALSE(State().Available);
  EXPECT_EQ(changes, 1);

  // The same plan after giving up: a new build.
  notify();
  ASSERT_TRUE(Eventually([&] { return State().Available; }));
  EXPECT_EQ(source.CandidateCalls(), 5);
}

TEST_F(PoiServiceTest, AfterTheScheduleTheBuildKeepsTryingAndFollowsASourceBackAfter400s) {
  StandardCandidates();
  const auto watch = std::make_shared<HostWatch>();
  const auto begun = clock.Monotonic();
  std::mutex timesMutex;
  std::vector<Clock::Duration> tries;
  // The knowledge base refuses every request for its first 400 s.
  for (int i = 0; i < 6; ++i) {
    source.FailCandidates([&] {
      const auto at = clock.Monotonic() - begun;
      {
        std::lock_guard lock(timesMutex);
        tries.push_back(at);
      }
      if (at < 400s) {
        throw PoiSourceError(PacedError{PacedErrorKind::Network, 0, "Couldn't connect to server",
                                        HostRecovery{watch, "query.example", 0, std::nullopt}});
      }
    });
  }
  SetPlan(EquatorPlan());
  service->Start();
  for (const auto pause : {15s, 60s, 300s}) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(pause);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The Part's four attempts are over: the seats see the build as failed.
  EXPECT_FALSE(State().Loading);
  EXPECT_FALSE(State().Available);
  EXPECT_TRUE(log.Contains(
      "Points of interest couldn't be fetched: Couldn't connect to server. Trying again in 45 s."));
  clock.Advance(45s);
  ASSERT_TRUE(Eventually([&] { return State().Available; }));
  EXPECT_FALSE(State().Loading);
  std::lock_guard lock(timesMutex);
  EXPECT_EQ(tries, (std::vector<Clock::Duration>{0s, 15s, 75s, 375s, 420s}));
}

TEST_F(PoiServiceTest, ASuccessOnTheFailedHostWakesTheBuildAtOnce) {
  StandardCandidates();
  const auto watch = std::make_shared<HostWatch>();
  for (int i = 0; i < 5; ++i) {
    source.FailCandidates([&] {
      throw PoiSourceError(PacedError{
          PacedErrorKind::Network, 0, "refused",
          HostRecovery{watch, "query.example", watch->Answers("query.example"), std::nullopt}});
    });
  }
  SetPlan(EquatorPlan());
  service->Start();
  // Waiting the 15 s pause: another host's answer does not wake it, this host's does.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  watch->Answered("commons.example");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(source.CandidateCalls(), 1);
  watch->Answered("query.example");
  ASSERT_TRUE(Eventually([&] { return source.CandidateCalls() == 2; }));
  // The same after the schedule has run out, while the build shows as failed.
  for (const auto pause : {60s, 300s}) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(pause);
  }
  ASSERT_TRUE(Eventually([&] { return source.CandidateCalls() == 4; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  watch->Answered("query.example");
  ASSERT_TRUE(Eventually([&] { return source.CandidateCalls() == 5; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(State().Loading);
  source.HoldCandidates(true);
  watch->Answered("query.example");
  ASSERT_TRUE(Eventually([&] { return source.CandidateCalls() == 6; }));
  source.HoldCandidates(false);
  ASSERT_TRUE(Eventually([&] { return State().Available; }));
}

TEST_F(PoiServiceTest, AResetDuringAPauseEndsTheJobQuietly) {
  StandardCandidates();
  source.FailCandidates([] { throw PoiSourceError({PacedErrorKind::Network, 0, "down"}); });
  SetPlan(EquatorPlan());
  service->Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  SetPlan(EquatorPlan(8));
  notify();
  ASSERT_TRUE(Eventually([&] { return State().Available; }));
  clock.Advance(15s);
  EXPECT_EQ(source.CandidateCalls(), 2);
  int warnings = 0;
  for (const auto& entry : log.Entries()) warnings += entry.Level == LogLevel::Warning;
  EXPECT_EQ(warnings, 1);
}

TEST_F(PoiServiceTest, WhereAreWeNow) {
  const auto city = MakeCandidate("Q10", "city", 0, 3, 50);
  auto wide = MakeCandidate("Q11", "sea", 0, 3.3, 40);
  auto narrow = MakeCandidate("Q12", "sea", 0, 3.4, 30);
  narrow.Narrow = true;
  source.SetCandidates({city, wide, narrow});
  source.AddDetail(Detailed(city, "PL"));
  source.AddDetail(Detailed(wide));
  auto narrowPoi = Detailed(narrow);
  narrowPoi.Narrow = true;
  source.AddDetail(narrowPoi);
  Publish();

  struct Case {
    const char* Name;
    double Lon;
    std::optional<double> FlownKm;
    PoiNow Now;
  };
  const double d = 1 / KmPerDegree;
  const Case cases[] = {
      {"59 km from a city over a sea", 3 + 59 * d, 12.35, {std::nullopt, "PL", 12.4}},
      {"over two seas: the smaller reach", 3 + 69 * d, 12.25, {"Q12", "PL", 12.2}},
      {"160 km from the city", 3 + 160 * d, std::nullopt, {"Q11", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    sim::SimTelemetry sample;
    sample.Lon = c.Lon;
    EXPECT_EQ(service->State(&sample, c.FlownKm).Now, c.Now) << c.Name;
  }
}

TEST_F(PoiServiceTest, UpcomingPlacesAndCorridorBodies) {
  StandardCandidates();
  Publish();
  const auto entries = *service->Current().Entries;
  // Relative to the castle at about 222 km: 1.5 km past it counts, 2.1 km past it does not.
  const double castleKm = entries[0].AlongKm;
  State(castleKm + 1.5);
  EXPECT_EQ(service->Next().front().Id, "Q1");
  State(castleKm + 2.1);
  EXPECT_EQ(service->Next().front().Id, "Q2");
  State(0);
  EXPECT_EQ(service->Next().size(), 3u);

  const auto de = service->CorridorFor("de");
  EXPECT_EQ(de, service->CorridorFor("de-CH"));
  EXPECT_EQ(de->Language, "de");
  EXPECT_EQ(de->Version, State().Version);
  EXPECT_EQ(de->Pois[0].Name, "Q1 de");
  EXPECT_EQ(de->Pois.size(), 3u);
  EXPECT_EQ(de->Attribution.size(), 2u);
  EXPECT_EQ(service->CorridorFor("zh-hk")->Language, "zht");
  // Ruling: after 16 keys further bodies are built per request and not kept.
  for (int i = 0; i < 20; ++i) service->CorridorFor("x" + std::to_string(i));
  EXPECT_NE(service->CorridorFor("x19"), service->CorridorFor("x19"));
  EXPECT_EQ(service->CorridorFor("x0"), service->CorridorFor("x0"));
}

TEST_F(PoiServiceTest, DetailsDescribeInTheSeatsLanguageAndCacheTexts) {
  StandardCandidates();
  source.SetText("en", "Castle", "An old castle.");
  Publish();

  // Canadian French: the French article has no text, so the English one is used.
  auto detail = service->Detail("Q1", "fr-CA", {});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Description, "An old castle.");
  EXPECT_EQ(detail->DescriptionLanguage, "en");
  EXPECT_EQ(detail->WikipediaUrl, "https://en.wikipedia.org/wiki/Castle");
  EXPECT_EQ(detail->Attribution,
            "Text from the Wikipedia article \u201cCastle\u201d, CC BY-SA 4.0");
  EXPECT_EQ(source.ExtractCalls().size(), 2u);
  // The empty French text is cached too: no new request.
  service->Detail("Q1", "fr", {});
  EXPECT_EQ(source.ExtractCalls().size(), 2u);

  // Without any title: no text, address or attribution.
  detail = service->Detail("Q2", "en", {});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Name, "Q2 en");
  EXPECT_EQ(detail->Country, "NL");
  EXPECT_FALSE(detail->Description || detail->WikipediaTitle || detail->WikipediaUrl ||
               detail->Attribution || detail->Photo);
  EXPECT_FALSE(service->Detail("Q404", "en", {}));
  EXPECT_EQ(PoiService::WikipediaUrl("en", "Saint Mary's Church"),
            "https://en.wikipedia.org/wiki/Saint_Mary%27s_Church");
}

TEST_F(PoiServiceTest, ATextTimesOutAfterTenSecondsAndConcurrentAskersShareOneFetch) {
  StandardCandidates();
  Publish();
  source.HoldExtracts(true);
  auto first = std::async(std::launch::async, [&] { return service->Detail("Q1", "fr", {}); });
  auto second = std::async(std::launch::async, [&] { return service->Detail("Q1", "fr", {}); });
  ASSERT_TRUE(clock.WaitForSleepers(2));
  ASSERT_TRUE(Eventually([&] { return source.ExtractCalls().size() == 1; }));
  clock.Advance(10s);
  // Both give up on the French text and share the fetch of the English one.
  ASSERT_TRUE(Eventually([&] { return source.ExtractCalls().size() == 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  source.SetText("en", "Castle", "An old castle.");
  source.HoldExtracts(false);
  EXPECT_EQ(first.get()->Description, "An old castle.");
  EXPECT_EQ(second.get()->Description, "An old castle.");
  EXPECT_EQ(source.ExtractCalls()[1].second, std::vector<std::string>{"Castle"});
  EXPECT_TRUE(log.Contains("No Wikipedia text for Château (fr) just now: no answer within 10 s"));
  // Nothing was cached for the timed-out title: the next detail asks again.
  service->Detail("Q1", "fr", {});
  EXPECT_EQ(source.ExtractCalls().size(), 3u);
}

TEST_F(PoiServiceTest, ADetailInStepsWaitsForItsTextsWithoutBlockingAndDroppedGivesUpItsFetch) {
  StandardCandidates();
  Publish();
  source.HoldExtracts(true);
  EXPECT_FALSE(service->AskDetail("Q404", "fr"));
  // Two seats wait for the French text: one fetch, and each step returns at once.
  auto first = service->AskDetail("Q1", "fr");
  auto second = service->AskDetail("Q1", "fr");
  ASSERT_TRUE(first && second);
  const auto firstWait = service->AdvanceDetail(*first, {});
  ASSERT_TRUE(firstWait);
  EXPECT_EQ(firstWait->Deadline, clock.Monotonic() + PoiService::TextTimeout);
  ASSERT_TRUE(service->AdvanceDetail(*second, {}));
  ASSERT_TRUE(Eventually([&] { return source.ExtractCalls().size() == 1; }));
  // One seat gone, the fetch goes on for the other; both gone, it ends, and the next ask starts
  // afresh.
  first.reset();
  EXPECT_FALSE(firstWait->Settled.stop_requested());
  second.reset();
  EXPECT_TRUE(Eventually([&] { return firstWait->Settled.stop_requested(); }));
  auto third = service->AskDetail("Q1", "fr");
  ASSERT_TRUE(third);
  const auto french = service->AdvanceDetail(*third, {});
  ASSERT_TRUE(french);
  ASSERT_TRUE(Eventually([&] { return source.ExtractCalls().size() == 2; }));
  // Past its deadline the French text is given up and the English one asked for.
  clock.Advance(PoiService::TextTimeout);
  const auto english = service->AdvanceDetail(*third, {});
  ASSERT_TRUE(english);
  ASSERT_TRUE(Eventually([&] { return source.ExtractCalls().size() == 3; }));
  EXPECT_EQ(source.ExtractCalls()[2].second, std::vector<std::string>{"Castle"});
  source.SetText("en", "Castle", "An old castle.");
  source.HoldExtracts(false);
  ASSERT_TRUE(Eventually([&] { return english->Settled.stop_requested(); }));
  EXPECT_FALSE(service->AdvanceDetail(*third, {}));
  ASSERT_TRUE(third->Detail());
  EXPECT_EQ(third->Detail()->Description, "An old castle.");
  EXPECT_EQ(third->Detail()->DescriptionLanguage, "en");
  EXPECT_TRUE(log.Contains("No Wikipedia text for Château (fr) just now: no answer within 10 s"));
}

TEST_F(PoiServiceTest, ASeatJoinsThePrefetchOfItsTitleAndNoTitleIsAskedTwice) {
  std::vector<PoiCandidate> candidates;
  for (int i = 0; i < 6; ++i) {
    auto candidate = MakeCandidate("Q" + std::to_string(200 + i), "castle", 0.01, 1 + i, 10);
    source.AddDetail(Detailed(candidate, std::nullopt, {{"de", "T" + std::to_string(i)}}));
    source.SetText("de", "T" + std::to_string(i), "Text " + std::to_string(i));
    candidates.push_back(candidate);
  }
  source.SetCandidates(candidates);
  Publish();
  // One seat's own fetch is on its way when the prefetch starts.
  source.HoldExtracts(true);
  auto own = std::async(std::launch::async, [&] { return service->Detail("Q200", "de", {}); });
  ASSERT_TRUE(Eventually([&] { return source.ExtractCalls().size() == 1; }));
  service->CorridorFor("de");
  ASSERT_TRUE(Eventually([&] { return source.ExtractCalls().size() == 2; }));
  // Seats asking while the batch is on its way join it.
  std::vector<std::future<std::optional<PoiDetail>>> joined;
  for (const char* id : {"Q201", "Q203", "Q203"}) {
    joined.push_back(
        std::async(std::launch::async, [&, id] { return service->Detail(id, "de", {}); }));
  }
  ASSERT_TRUE(clock.WaitForSleepers(4));
  source.HoldExtracts(false);
  EXPECT_EQ(own.get()->Description, "Text 0");
  EXPECT_EQ(joined[0].get()->Description, "Text 1");
  EXPECT_EQ(joined[1].get()->Description, "Text 3");
  EXPECT_EQ(joined[2].get()->Description, "Text 3");
  ASSERT_TRUE(Eventually([&] { return log.Contains("Wikipedia (de): "); }));
  // Cached now: no request at all.
  EXPECT_EQ(service->Detail("Q205", "de", {})->Description, "Text 5");

  std::map<std::string, int> asked;
  for (const auto& [wiki, titles] : source.ExtractCalls()) {
    for (const auto& title : titles) ++asked[wiki + "|" + title];
  }
  EXPECT_EQ(source.ExtractCalls().size(), 2u);
  EXPECT_EQ(source.ExtractCalls()[1].second,
            (std::vector<std::string>{"T1", "T2", "T3", "T4", "T5"}));
  for (const auto& [title, times] : asked) EXPECT_EQ(times, 1) << title;
}

TEST_F(PoiServiceTest, ASeatThatJoinsAFetchQueuedBehindAFloodGetsItsTextAtItsOwnTurn) {
  struct Case {
    const char* What;
    const char* FloodClient;
    bool FloodPriority;
    const char* Language;
    const char* Title;
    const char* Text;
    /// Starts the fetch of the castle's text in the language; its detail, if it has one.
    std::function<std::future<std::optional<PoiDetail>>()> Fetch;
    /// The service clock's sleepers once client B has joined: B's wait, and A's when A waits.
    std::size_t Askers;
  };
  const Case cases[] = {
      {"client A's detail, behind A's flood of details", "A", true, "en", "Castle",
       "An old castle.",
       [&] {
         return std::async(std::launch::async, [&] {
           const auto turns = PacedHttp::ClientScope("A");
           return service->Detail("Q1", "en", {});
         });
       },
       2},
      {"the prefetch, behind the bridge's own background requests", "", false, "fr", "Château",
       "Un vieux château.",
       [&] {
         service->CorridorFor("fr");
         return std::future<std::optional<PoiDetail>>();
       },
       1},
  };
  StandardCandidates();
  Publish();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FloodedLane flooded(log.MakeLogger("Lane"));
    source.SendExtractsThrough(flooded.Lane);
    source.SetText(c.Language, c.Title, c.Text);
    ASSERT_TRUE(flooded.Flood(c.FloodClient, c.FloodPriority));
    auto fetched = c.Fetch();
    ASSERT_TRUE(Eventually([&] { return flooded.Lane.Waiting() == 6; }));
    // Client B's detail needs the same text: it joins the fetch.
    auto joined = std::async(std::launch::async, [&] {
      const auto turns = PacedHttp::ClientScope("B");
      return service->Detail("Q1", c.Language, {});
    });
    ASSERT_TRUE(clock.WaitForSleepers(c.Askers));
    ASSERT_TRUE(flooded.Drain());
    EXPECT_EQ(joined.get()->Description, c.Text);
    if (fetched.valid()) {
      EXPECT_EQ(fetched.get()->Description, c.Text);
    }
    EXPECT_EQ(flooded.Sent(), (std::vector<std::string>{"flood0", c.Title, "flood1", "flood2",
                                                        "flood3", "flood4", "flood5"}))
        << "the shared fetch goes at B's turn, after one of the flood's requests";
  }
}

TEST_F(PoiServiceTest, ASeatThatLeavesAPrefetchBatchItJoinedNoLongerLiftsItAheadOfAFlood) {
  struct Case {
    const char* What;
    const char* Language;  ///< of the prefetch and of the details, one per case
    const char* Title;
    const char* Text;
    std::size_t Details;  ///< client B's details of the castle, which join the batch
    std::size_t Dropped;  ///< of those, dropped while the batch waits
    bool Lifted;          ///< the batch goes at B's priority turn
  };
  const Case cases[] = {
      {"B's one detail dropped: the batch goes at the bridge's own turn, after the flood", "fr",
       "Château", "Un vieux château.", 1, 1, false},
      {"one of B's two details dropped: the other keeps B's turn", "en", "Castle", "An old castle.",
       2, 1, true},
      {"both of B's details dropped", "de", "Burg", "Eine alte Burg.", 2, 2, false},
  };
  const auto castle = MakeCandidate("Q1", "castle", 0.05, 2, 100);
  source.SetCandidates({castle});
  source.AddDetail(
      Detailed(castle, std::nullopt, {{"fr", "Château"}, {"en", "Castle"}, {"de", "Burg"}}));
  Publish();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FloodedLane flooded(log.MakeLogger("Lane"));
    source.SendExtractsThrough(flooded.Lane);
    source.SetText(c.Language, c.Title, c.Text);

    // The bridge's own flood, and the batch behind it.
    ASSERT_TRUE(flooded.Flood("", false));
    service->CorridorFor(c.Language);
    ASSERT_TRUE(Eventually([&] { return flooded.Lane.Waiting() == 6; }));
    // Client B's details join the batch, and some go away before it is sent.
    std::vector<PoiService::DetailAsk> asks;
    std::vector<PoiService::Wait> waits;
    {
      const auto turns = PacedHttp::ClientScope("B");
      for (std::size_t i = 0; i < c.Details; ++i) {
        auto ask = service->AskDetail("Q1", c.Language);
        ASSERT_TRUE(ask);
        const auto wait = service->AdvanceDetail(*ask, {});
        ASSERT_TRUE(wait);
        waits.push_back(*wait);
        asks.push_back(std::move(*ask));
      }
    }
    asks.erase(asks.begin(), asks.begin() + static_cast<std::ptrdiff_t>(c.Dropped));
    ASSERT_TRUE(flooded.Drain());
    ASSERT_TRUE(Eventually([&] { return waits.front().Settled.stop_requested(); }));
    for (auto& ask : asks) {
      EXPECT_FALSE(service->AdvanceDetail(ask, {}));
      ASSERT_TRUE(ask.Detail());
      EXPECT_EQ(ask.Detail()->Description, c.Text);
    }
    EXPECT_EQ(flooded.Sent(),
              c.Lifted ? (std::vector<std::string>{"flood0", c.Title, "flood1", "flood2", "flood3",
                                                   "flood4", "flood5"})
                       : (std::vector<std::string>{"flood0", "flood1", "flood2", "flood3", "flood4",
                                                   "flood5", c.Title}));
  }
}

TEST_F(PoiServiceTest, RepeatedDescriptionFailuresWriteOneLineAMinute) {
  StandardCandidates();
  Publish();
  source.FailExtracts("offline");
  const auto lines = [&](std::string_view start) {
    std::vector<std::string> found;
    for (const auto& message : log.Messages()) {
      if (message.starts_with(start)) found.push_back(message);
    }
    return found;
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(service->Detail("Q1", "en", {})->Description);
  // Each corridor request after a failed prefetch starts it again.
  ASSERT_TRUE(Eventually([&] {
    service->CorridorFor("fr");
    return source.ExtractCalls().size() >= 8;
  }));
  EXPECT_EQ(lines("No Wikipedia text for Castle (en) just now: offline").size(), 1u);
  EXPECT_EQ(lines("Wikipedia (fr) descriptions stopped: offline").size(), 1u);
  clock.Advance(61s);
  service->Detail("Q1", "en", {});
  EXPECT_EQ(lines("No Wikipedia text").back(),
            "No Wikipedia text for Castle (en) just now: offline (4 more since the last such "
            "entry)");
}

TEST_F(PoiServiceTest, PrefetchRunsOncePerWikiAfterTheGateOpens) {
  gate = std::make_unique<RouteGate>(gateClock, log.MakeLogger("Gate"));
  service.reset();
  Make(gate.get());
  std::vector<PoiCandidate> candidates;
  for (int i = 0; i < 250; ++i) {
    auto candidate =
        MakeCandidate("Q" + std::to_string(100 + i), "castle", 0.01, 0.5 + i * 0.03, 10);
    source.AddDetail(Detailed(candidate, std::nullopt,
                              {{"de", "T" + std::to_string(i)}, {"fr", "F" + std::to_string(i)}}));
    candidates.push_back(candidate);
  }
  source.SetCandidates(candidates);
  gate->Hold("the guide to EHAM");
  Publish(EquatorPlan(9, 35000, 4 * 3600));
  const auto count = service->Current().Entries->size();
  ASSERT_GT(count, 100u);

  service->CorridorFor("de");
  service->CorridorFor("de-AT");
  ASSERT_TRUE(Eventually([&] { return gate->Waiters() == 1; }));
  EXPECT_TRUE(source.ExtractCalls().empty());
  gate->Open("test");
  ASSERT_TRUE(Eventually([&] { return log.Contains("descriptions in"); }));
  const auto calls = source.ExtractCalls();
  std::vector<std::size_t> sizes;
  for (const auto& call : calls) sizes.push_back(call.second.size());
  std::vector<std::size_t> expected;
  for (std::size_t left = count; left > 0; left -= std::min<std::size_t>(left, 100)) {
    expected.push_back(std::min<std::size_t>(left, 100));
  }
  EXPECT_EQ(sizes, expected);
  EXPECT_EQ(calls[0].first, "de");

  // A failed prefetch is logged and may run again for the next corridor request.
  source.FailExtracts("busy");
  service->CorridorFor("fr");
  ASSERT_TRUE(
      Eventually([&] { return log.Contains("Wikipedia (fr) descriptions stopped: busy"); }));
  source.FailExtracts(std::nullopt);
  service->CorridorFor("fr");
  ASSERT_TRUE(Eventually([&] { return log.Contains("Wikipedia (fr): "); }));
  service->Stop();
}

}  // namespace
}  // namespace aislewing::pois
