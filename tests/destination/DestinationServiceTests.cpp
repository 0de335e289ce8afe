/*
 * Runs a DestinationService against fake places, photos and weather on a manual clock, and checks
 * what it publishes for a flight plan, when it asks again and what it logs. A test sets up the
 * fakes, calls Start, hands the FlightService a plan and waits until the service's tasks sleep;
 * then it reads State and Body or moves the clock. The fakes and the CityFound subscriber run on
 * the service's tasks, so data they share with a test is locked, atomic or read while those tasks
 * sleep. Retry pauses pass through Advance, so no test waits them out in real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>

#include "common/HttpClient.hpp"
#include "common/JsonBind.hpp"
#include "destination/DestinationFakes.hpp"
#include "destination/DestinationService.hpp"
#include "flight/SimBriefClient.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PacedTestSupport.hpp"
#include "pois/PoiSourceError.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::destination {
namespace {

using namespace std::chrono_literals;
using pois::test::Eventually;
using test::City;
using test::Photo;

// One below the largest value, so the version overflows early in a test: the first step gives
// 2147483647 and the second wraps to -2147483648.
constexpr std::int32_t StartVersion = std::numeric_limits<std::int32_t>::max() - 1;

// The name is derived from the code ("EDDF" becomes "EDDF Airport"), which lets a test predict it.
// The route is an empty list, not a null pointer.
sim::FlightPlan Plan(const std::string& origin, const std::string& destination) {
  sim::FlightPlan plan;
  plan.Source = "simbrief";
  plan.Origin.Icao = origin;
  plan.Destination.Icao = destination;
  plan.Destination.Name = destination + " Airport";
  plan.Route = std::make_shared<const sim::FlightPlan::RouteList>();
  return plan;
}

// The milliseconds stand for 2024-06-01 12:00 UTC, the time the expected JSON spells out. The code
// appears in the raw text alone, so Raw tells for which airport a report was fetched.
DestinationWeather ReportFor(const std::string& code) {
  return DestinationWeather{DateTimeOffset::FromUnixMilliseconds(1'717'243'200'000),
                            14.5,
                            "rain",
                            240,
                            12,
                            code + " 011200Z"};
}

// Member order matters here: C++ constructs members as they are declared, and the service takes
// the flight service, the fakes, the settings' folder and the clock from the members above it.
class DestinationServiceTest : public ::testing::Test {
 protected:
  DestinationServiceTest() {
    // Two airports have a city and every other code has none. A test that needs slow, failing or
    // empty answers replaces this function before it sets the plan concerned.
    places_.Set([](const std::string& code, std::stop_token) -> std::optional<pois::Poi> {
      if (code == "EDDF") return City("Q1794", "Frankfurt");
      if (code == "EHAM") return City("Q727", "Amsterdam");
      return std::nullopt;
    });
    // A complete set without any progress call: the city task gets its photos in one request and
    // has no reason to come back.
    photos_.Set([](const pois::Poi&, std::stop_token, const IPlacePhotos::Progress&) {
      return CityPhotoSet{{Photo("a.jpg"), Photo("b.jpg")}, true};
    });
    weather_.SetLatest([](const std::string& code, std::stop_token) { return ReportFor(code); });
    // Each announcement becomes one string, such as "EDDF=Q1794", or "EDDF=none" when the lookup
    // ended without a city. Comparing the whole list therefore also catches an announcement made
    // twice.
    service_.CityFound().Subscribe([this](std::string code, std::optional<pois::Poi> city) {
      std::lock_guard lock(foundMutex_);
      found_.push_back(code + "=" + (city ? city->Id : "none"));
    });
  }
  // The subscriber writes to foundMutex_ and found_, which are declared after service_ and so are
  // destroyed before it. Stopping in the destructor's body happens while both still exist.
  ~DestinationServiceTest() override { service_.Stop(); }

  // Returns a copy made under the lock, since the subscriber may add an entry while the test
  // compares.
  std::vector<std::string> Found() {
    std::lock_guard lock(foundMutex_);
    return found_;
  }
  // Needs the exact level and the whole message, whereas Settle is content with a part of the
  // line.
  bool Logged(LogLevel level, std::string_view message) const {
    for (const auto& entry : log_.Entries()) {
      if (entry.Level == level && entry.Message == message) return true;
    }
    return false;
  }
  /// Waits until the weather tasks sleep and the city task has logged its end.
  void Settle(std::string_view cityLine, std::size_t sleepers = 2) {
    // The log line is awaited first: the weather tasks can already be asleep while the city task
    // still works, so a count of sleepers alone would not show that the city is done.
    ASSERT_TRUE(Eventually([&] { return log_.Contains(cityLine); })) << cityLine;
    // Two sleepers are the weather tasks of destination and origin. Tests that wait for three also
    // expect the city task to be in a retry pause.
    ASSERT_TRUE(clock_.WaitForSleepers(sleepers));
  }

  aislewing::test::TempDir temp_;
  aislewing::test::CapturedLog log_;
  aislewing::test::ManualClock clock_;
  std::shared_ptr<aislewing::test::FakeHttpTransport> transport_ =
      std::make_shared<aislewing::test::FakeHttpTransport>();
  flight::SimBriefClient simBrief_{HttpClient(transport_, "1.2.3"), "https://simbrief.test"};
  flight::BridgeSettingsStore settings_{temp_.Path() / "data", log_.MakeLogger("Settings")};
  sim::SimHub simHub_{temp_.Path() / "traces", clock_, log_.MakeLogger("SimHub")};
  flight::FlightService flight_{simHub_, simBrief_, settings_,
                                {},      clock_,    log_.MakeLogger("Flight")};
  test::FakePlaces places_;
  test::FakePhotos photos_;
  test::FakeWeather weather_;
  DestinationService service_{flight_,
                              places_,
                              photos_,
                              weather_,
                              settings_.DataDir(),
                              clock_,
                              StartVersion,
                              log_.MakeLogger("Destination")};
  std::mutex foundMutex_;
  std::vector<std::string> found_;
};

TEST_F(DestinationServiceTest, FollowsThePlansAirportsAndPublishesTheWholeBody) {
  service_.Start();
  // Without a plan there is neither a state nor a body, and starting the service asks no source
  // for anything.
  EXPECT_FALSE(service_.State());
  EXPECT_FALSE(service_.Body("en"));
  EXPECT_TRUE(places_.Asked().empty());
  EXPECT_TRUE(weather_.Asked().empty());

  flight_.SetPlan(Plan("EGLL", "EDDF"), "test");
  Settle("Destination EDDF: Frankfurt (Q1794), 2 photos");
  const auto body = service_.Body("de");
  ASSERT_TRUE(body);
  // Two resets (no plan, then the plan) and four changes, past the largest 32-bit value.
  EXPECT_EQ(body->Version, std::numeric_limits<std::int32_t>::min() + 4);
  // The state carries the same version as the body, so comparing versions is enough to see whether
  // a body is current.
  EXPECT_EQ(service_.State(), (DestinationState{body->Version, false}));
  const std::string weather =
      R"({"observedUtc":"2024-06-01T12:00:00+00:00","tempC":14.5,"condition":"rain",)"
      R"("windDirDeg":240,"windKt":12,"raw":"%s 011200Z"})";
  const auto credit = [](const std::string& file) {
    return R"("credit":{"author":"Ann","licence":"CC BY 4.0","sourceUrl":")"
           R"(https://commons.test/File:)" +
           file + R"("}})";
  };
  // The second piece uses the delimiter j because its text contains a closing bracket followed by
  // a quote, in "Frankfurt (de)", which would end a plain raw string.
  std::string expected =
      R"({"version":-2147483644,"airportIcao":"EDDF","airportName":"EDDF Airport",)"
      R"j("cityId":"Q1794","cityName":"Frankfurt (de)","country":"DE","weather":)j" +
      weather + R"(,"photos":[{"index":0,)" + credit("a.jpg") + R"(,{"index":1,)" +
      credit("b.jpg") +
      R"(],"attribution":["Place: Wikidata, CC0 1.0",)"
      R"("Photos: Wikimedia Commons; each photo names its author and licence",)"
      R"("Weather: NOAA Aviation Weather Center"],"originWeather":)" +
      weather + "}";
  // The weather text occurs twice, each time with its own %s. As find returns the first one left,
  // the first call fills the destination's report and the second the origin's.
  expected.replace(expected.find("%s"), 2, "EDDF");
  expected.replace(expected.find("%s"), 2, "EGLL");
  EXPECT_EQ(ToJson(*body, JsonWriteOptions{JsonEscaping::Relaxed, false}), expected);
  EXPECT_EQ(Found(), std::vector<std::string>{"EDDF=Q1794"});

  // The same airports again: nothing new.
  flight_.SetPlan(Plan("EGLL", "EDDF"), "again");
  // An unchanged version shows that setting an equal plan starts no new run and does not even
  // reset the body.
  EXPECT_EQ(service_.State()->Version, body->Version);
  EXPECT_EQ(places_.Asked().size(), 1u);

  // A new origin: a new run, the city from the cache, both weathers fetched again.
  flight_.SetPlan(Plan("LFPG", "EDDF"), "test");
  // The city is announced again for the new run although it came from the cache, so the second
  // entry marks that run's progress.
  ASSERT_TRUE(Eventually([&] { return Found().size() == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(places_.Asked(), std::vector<std::string>{"EDDF"});
  // The two weather tasks run side by side, so the order in which they ask is not fixed and only
  // the set of codes is compared.
  EXPECT_THAT(weather_.Asked(), ::testing::UnorderedElementsAre("EDDF", "EGLL", "EDDF", "LFPG"));
  EXPECT_EQ(service_.Body("en")->OriginWeather->Raw, "LFPG 011200Z");

  // No plan: back to nothing.
  flight_.SetPlan(std::nullopt, "none");
  EXPECT_FALSE(service_.State());
  EXPECT_FALSE(service_.Body("en"));
}

TEST_F(DestinationServiceTest, PhotosGrowWithProgressAndAnIncompleteSetIsAskedAgain) {
  // Filled on the service's task from inside the photo fake, and read below once that task sleeps.
  // Each pair holds the number of photos shown and the loading flag.
  std::vector<std::pair<std::size_t, bool>> seen;
  const auto look = [&] {
    const auto body = service_.Body("en");
    seen.emplace_back(body->Photos.size(), service_.State()->Loading);
  };
  // Calls() already counts the call in progress, so the fifth call is the first to return a
  // complete set; the four before it each lead to a retry.
  photos_.Set([&](const pois::Poi&, std::stop_token, const IPlacePhotos::Progress& progress) {
    look();
    progress({Photo("a.jpg")});
    look();
    progress({Photo("a.jpg"), Photo("b.jpg")});
    look();
    progress({Photo("c.jpg")});  // not longer than what is shown
    look();
    return CityPhotoSet{{Photo("a.jpg"), Photo("b.jpg")}, photos_.Calls() == 5};
  });
  service_.Start();
  flight_.SetPlan(Plan("EGLL", "EDDF"), "test");
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  // Loading ends with the first photo, not with the full set. The last pair still shows two photos
  // because the progress list with one photo was shorter and was ignored.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, bool>>{
                      {0, true}, {1, false}, {2, false}, {2, false}}));
  EXPECT_EQ(service_.Body("en")->Photos.size(), 2u);

  // The pauses grow from 30 s to 120 s and 600 s and then stay at 600 s. These four retries are
  // calls two to five.
  for (const auto pause : {30s, 120s, 600s, 600s}) {
    // The clock may move only once the city task sleeps again; a pause that began after the step
    // would be measured from the later time and end too late for the check.
    ASSERT_TRUE(clock_.WaitForSleepers(3));
    const int calls = photos_.Calls();
    // Stops one second short to prove that the retry does not come early; the last second then has
    // to trigger exactly one call.
    clock_.Advance(pause - 1s);
    ASSERT_TRUE(clock_.WaitForSleepers(3));
    EXPECT_EQ(photos_.Calls(), calls) << pause.count();
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return photos_.Calls() == calls + 1; })) << pause.count();
  }
  Settle("Destination EDDF: Frankfurt (Q1794), 2 photos");
  // Five photo requests, yet the city was announced once.
  EXPECT_EQ(Found(), std::vector<std::string>{"EDDF=Q1794"});
}

TEST_F(DestinationServiceTest, NoCityNoReportAndPhotoFiles) {
  places_.Set([](const std::string&, std::stop_token) { return std::optional<pois::Poi>(); });
  weather_.SetLatest([](const std::string& code, std::stop_token) {
    return code == "EGLL" ? std::optional(ReportFor(code)) : std::nullopt;
  });
  service_.Start();
  flight_.SetPlan(Plan("EGLL", "EDDF"), "test");
  // The destination has no report here, and its weather task still goes to sleep like the
  // origin's, so two sleepers remain the right number.
  Settle("Wikidata names no city");
  EXPECT_TRUE(Logged(LogLevel::Information, "Destination EDDF: Wikidata names no city it serves"));
  // A lookup that ends without a city is announced as such. A lookup that failed is not announced
  // at all, as the retry test below shows.
  EXPECT_EQ(Found(), std::vector<std::string>{"EDDF=none"});
  const auto body = service_.Body("en");
  EXPECT_FALSE(body->CityId || body->CityName || body->Country || body->Weather);
  // With no place and no photos their credits are left out; the origin's report is still there and
  // the weather credit stays.
  EXPECT_EQ(body->Attribution, std::vector<std::string>{"Weather: NOAA Aviation Weather Center"});
  EXPECT_FALSE(service_.State()->Loading);
  EXPECT_EQ(photos_.Calls(), 0);

  // A city with two photos, of which only the first is still cached.
  places_.Set(
      [](const std::string&, std::stop_token) { return std::optional(City("Q727", "Amsterdam")); });
  photos_.Cache("a.jpg", temp_.Path() / "a.jpg");
  flight_.SetPlan(Plan("EGLL", "EHAM"), "test");
  Settle("Destination EHAM: Amsterdam (Q727), 2 photos");
  struct Case {
    std::int32_t Index;
    std::optional<std::filesystem::path> File;
  };
  // An index below zero or past the end (2, with two photos) gives no file, just like index 1,
  // which exists but has no cached file.
  for (const auto& c : {Case{-1, {}}, Case{0, temp_.Path() / "a.jpg"}, Case{1, {}}, Case{2, {}}}) {
    EXPECT_EQ(service_.PhotoFile(c.Index), c.File) << c.Index;
  }
}

TEST_F(DestinationServiceTest, FailuresRetryWithPausesAndNeverEndTheTask) {
  // Atomic because the fake counts on the service's task while the test polls the value.
  std::atomic<int> attempts{0};
  places_.Set([&](const std::string&, std::stop_token) -> std::optional<pois::Poi> {
    switch (++attempts) {
      case 1:
        throw test::Unreachable("boom");
      case 2:
        throw std::logic_error("unexpected");
      default:
        return City("Q1794", "Frankfurt");
    }
  });
  int weatherCalls = 0;
  weather_.SetLatest(
      [&](const std::string& code, std::stop_token) -> std::optional<DestinationWeather> {
        // The code is compared first, so the counter moves for EDDF alone and the origin's weather
        // task never touches it.
        if (code == "EDDF" && ++weatherCalls == 1) throw test::Unreachable("no answer");
        return ReportFor(code);
      });
  service_.Start();
  flight_.SetPlan(Plan("EGLL", "EDDF"), "test");
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  // A source that cannot be reached is logged as information; the unexpected exception of the
  // second attempt is logged as a warning. Both lead to a retry with the next longer pause.
  EXPECT_TRUE(Logged(LogLevel::Information,
                     "Destination EDDF city or photos not fetched: boom. Trying again in 30 s."));
  EXPECT_TRUE(Logged(LogLevel::Information,
                     "Airport EDDF weather not fetched: no answer. Trying again in 30 s."));
  EXPECT_FALSE(service_.State()->Loading);
  EXPECT_TRUE(Found().empty());
  EXPECT_FALSE(service_.Body("en")->Weather);

  // One step wakes both the city task and the destination's weather task, as both failed at the
  // start and pause for 30 s.
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return attempts == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  EXPECT_TRUE(Logged(LogLevel::Warning,
                     "Destination EDDF city or photos not fetched: unexpected. Trying again in "
                     "120 s."));
  EXPECT_TRUE(service_.Body("en")->Weather);

  clock_.Advance(120s);
  Settle("Destination EDDF: Frankfurt (Q1794), 2 photos");
  EXPECT_EQ(Found(), std::vector<std::string>{"EDDF=Q1794"});
}

TEST_F(DestinationServiceTest, AFailedCityLookupTriesAgainAsSoonAsItsHostAnswers) {
  const auto watch = std::make_shared<pois::HostWatch>();
  std::atomic<bool> down{true};
  std::atomic<int> attempts{0};
  places_.Set([&](const std::string&, std::stop_token) -> std::optional<pois::Poi> {
    ++attempts;
    if (down) {
      // The error carries the host's answer state as read at the moment of failure, so an answer
      // that comes later can be told apart from earlier ones.
      throw pois::PoiSourceError(pois::PacedError{
          pois::PacedErrorKind::Network, 0, "refused",
          pois::HostRecovery{watch, "query.example", watch->Answers("query.example"), {}}});
    }
    return City("Q1794", "Frankfurt");
  });
  service_.Start();
  flight_.SetPlan(Plan("EGLL", "EDDF"), "test");
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return attempts == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  // 70 s into the 120 s pause another request to the same host is answered.
  clock_.Advance(70s);
  // The flag has to change before the host is reported as answering, since the retry may start at
  // once and would otherwise fail again.
  down = false;
  watch->Answered("query.example");
  Settle("Destination EDDF: Frankfurt (Q1794), 2 photos");
  // The third attempt came with 50 s of the pause still to run, so the answer triggered it and not
  // the clock.
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(Found(), std::vector<std::string>{"EDDF=Q1794"});
}

TEST_F(DestinationServiceTest, MissingPhotosAreAskedForAgainAsSoonAsTheirHostAnswers) {
  const auto watch = std::make_shared<pois::HostWatch>();
  photos_.Set([&](const pois::Poi&, std::stop_token, const IPlacePhotos::Progress&) {
    if (photos_.Calls() == 1) {
      // An incomplete set can carry the same recovery data as an exception, which lets its pause
      // end early in the same way.
      return CityPhotoSet{
          {Photo("a.jpg")},
          false,
          pois::HostRecovery{watch, "upload.example", watch->Answers("upload.example"), {}}};
    }
    return CityPhotoSet{{Photo("a.jpg"), Photo("b.jpg")}, true};
  });
  service_.Start();
  flight_.SetPlan(Plan("EGLL", "EDDF"), "test");
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  EXPECT_EQ(photos_.Calls(), 1);
  // 10 s into the 30 s pause the photo host answers another request.
  clock_.Advance(10s);
  watch->Answered("upload.example");
  // Waits for the line with two photos, which the first, incomplete answer with one photo cannot
  // satisfy.
  Settle("Destination EDDF: Frankfurt (Q1794), 2 photos");
  EXPECT_EQ(photos_.Calls(), 2);
}

TEST_F(DestinationServiceTest, ACityFoundBeforeAFailureIsAnnouncedOnce) {
  photos_.Set([&](const pois::Poi&, std::stop_token, const IPlacePhotos::Progress&) {
    if (photos_.Calls() == 1) throw test::Unreachable("photos down");
    return CityPhotoSet{{Photo("a.jpg")}, true};
  });
  service_.Start();
  flight_.SetPlan(Plan("EGLL", "EDDF"), "test");
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  // The city is published and announced before the photos are requested, so a photo failure does
  // not take it back.
  EXPECT_EQ(Found(), std::vector<std::string>{"EDDF=Q1794"});
  EXPECT_EQ(service_.Body("en")->CityId, "Q1794");
  clock_.Advance(30s);
  Settle("Destination EDDF: Frankfurt (Q1794), 1 photos");
  EXPECT_EQ(Found(), std::vector<std::string>{"EDDF=Q1794"});
  EXPECT_EQ(places_.Asked().size(), 1u);  // the second attempt found the city in the cache
}

TEST_F(DestinationServiceTest, AReplacedRunPublishesNothingMore) {
  std::mutex mutex;
  std::condition_variable_any released;
  places_.Set([&](const std::string& code, std::stop_token stop) -> std::optional<pois::Poi> {
    if (code == "EDDF") {
      // A slow answer that arrives only after the plan changed.
      std::unique_lock lock(mutex);
      // The predicate is never true and nobody notifies, so the stop request alone ends the wait.
      // The fake then returns a city anyway, like a source that ignores cancellation.
      released.wait(lock, stop, [] { return false; });
      return City("Q1794", "Frankfurt");
    }
    return City("Q727", "Amsterdam");
  });
  service_.Start();
  flight_.SetPlan(Plan("EGLL", "EDDF"), "test");
  // The EDDF lookup must have begun before the plan changes; otherwise the first run could be
  // replaced before it asked and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return places_.Asked().size() == 1; }));
  flight_.SetPlan(Plan("EGLL", "EHAM"), "test");
  Settle("Destination EHAM: Amsterdam (Q727), 2 photos");
  // Stopping here also matters for the fake: it uses the local mutex and condition variable, which
  // are gone by the time the fixture's destructor runs.
  service_.Stop();
  const auto body = service_.Body("en");
  EXPECT_EQ(body->AirportIcao, "EHAM");
  EXPECT_EQ(body->CityId, "Q727");
  EXPECT_EQ(Found(), std::vector<std::string>{"EHAM=Q727"});
  EXPECT_FALSE(log_.Contains("Frankfurt"));
}

}  // namespace
}  // namespace aislewing::destination
