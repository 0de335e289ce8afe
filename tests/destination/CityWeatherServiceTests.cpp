/*
 * Tests the city weather in two parts: the pure steps that pick cities, group them into boxes and
 * match them to stations, and the service that runs them in a loop. In the service tests a
 * corridor change starts the loop, which asks the fake weather source once per box and publishes a
 * new version. Time comes from a manual clock, so a test first waits until the loop sleeps and
 * then advances it. State is awaited with Eventually where the loop publishes it on its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <numbers>

#include "common/JsonBind.hpp"
#include "destination/CityWeatherService.hpp"
#include "destination/DestinationFakes.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PacedTestSupport.hpp"
#include "sim/Geo.hpp"
#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::destination {
namespace {

using namespace std::chrono_literals;
using pois::test::Eventually;
using test::City;
using Box = CityWeatherService::Box;

/// Degrees of latitude for a distance along a meridian.
double DegreesFor(double km) {
  // One degree of latitude spans the earth's radius times pi / 180, about 111 km, so 200 km is
  // roughly 1.8 degrees.
  return km / (sim::Geo::EarthRadiusKm * std::numbers::pi / 180);
}

std::vector<std::string> Ids(const std::vector<pois::Poi>& cities) {
  std::vector<std::string> ids;
  for (const auto& city : cities) ids.push_back(city.Id);
  return ids;
}

// Temperature and condition are fixed; the tests vary only the position and age of a report.
StationWeather Station(const std::string& icao, double lat, double lon, DateTimeOffset observed) {
  return StationWeather{icao, lat, lon, DestinationWeather{observed, 11, "clear", {}, {}, ""}};
}

TEST(CityWeatherChoice, KeepsTheFamousCitiesSpreadOutInRouteOrder) {
  // The lesser city comes first, so at 120 km the survivor is decided by sitelinks (90 against 50)
  // and not by position in the list. When both stay, they keep the order of the input.
  const auto pair = [](double km) {
    return std::vector<pois::Poi>{City("Q1", "Small", 50, 50, 8),
                                  City("Q2", "Big", 90, 50 + DegreesFor(km), 8)};
  };
  EXPECT_EQ(Ids(CityWeatherService::PickCities(pair(120))), std::vector<std::string>{"Q2"});
  EXPECT_EQ(Ids(CityWeatherService::PickCities(pair(150.001))),
            (std::vector<std::string>{"Q1", "Q2"}));

  // Sixty cities 200 km apart along a meridian; the forty with most sitelinks stay.
  std::vector<pois::Poi> places;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so no value repeats: i = 1 gives 37 and stays, i = 2 gives 74 %
    // 60 = 14 and goes. Exactly forty values are 20 or more. At 200 km apart no city is dropped
    // for being too near another.
    const int sitelinks = (i * 37) % 60;  // every value 0..59 once, shuffled
    places.push_back(City("Q" + std::to_string(i), "c", sitelinks, -60 + DegreesFor(200) * i, 0));
    if (sitelinks >= 20) expected.push_back("Q" + std::to_string(i));
  }
  EXPECT_EQ(Ids(CityWeatherService::PickCities(places)), expected);
}

TEST(CityWeatherChoice, BoxesHoldRunsOfEightDegreesWithAMargin) {
  struct Case {
    std::vector<std::pair<double, double>> Points;
    std::vector<Box> Boxes;
  };
  // Each box is the extent of its run plus 0.5 degrees on every side. Latitudes 50 to 58 span
  // exactly 8 and share a box; 58.1 would make 8.1 and opens the next one, which covers that point
  // alone. Longitude is limited the same way. Near the poles and the date line the margin is cut
  // off at 90 and 180 degrees, and a box does not wrap round.
  const std::vector<Case> cases = {
      {{{50, 10}, {58, 10}}, {{49.5, 9.5, 58.5, 10.5}}},
      {{{50, 10}, {58, 10}, {58.1, 10}}, {{49.5, 9.5, 58.5, 10.5}, {57.6, 9.5, 58.6, 10.5}}},
      {{{50, 10}, {52, 18}, {51, 18.5}}, {{49.5, 9.5, 52.5, 18.5}, {50.5, 18, 51.5, 19}}},
      {{{89.8, 179.9}, {-89.9, -179.8}}, {{89.3, 179.4, 90, 180}, {-90, -180, -89.4, -179.3}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<pois::Poi> cities;
    for (const auto& [lat, lon] : c.Points) cities.push_back(City("Q", "c", 1, lat, lon));
    const auto boxes = CityWeatherService::Boxes(cities);
    // Stops the test on a wrong count, as the loop below indexes both lists with the same i.
    ASSERT_EQ(boxes.size(), c.Boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_NEAR(boxes[i].South, c.Boxes[i].South, 1e-9);
      EXPECT_NEAR(boxes[i].West, c.Boxes[i].West, 1e-9);
      EXPECT_NEAR(boxes[i].North, c.Boxes[i].North, 1e-9);
      EXPECT_NEAR(boxes[i].East, c.Boxes[i].East, 1e-9);
    }
  }
}

TEST(CityWeatherChoice, MatchTakesTheNearestRecentStationWithinFortyKilometres) {
  const auto now = DateTimeOffset::FromUnixMilliseconds(1'717'243'200'000);
  // A negative age gives a time in the future, which the SOON station uses.
  const auto ago = [&](std::chrono::seconds age) {
    return DateTimeOffset{now.UtcTicks() - age.count() * DateTimeOffset::TicksPerSecond, 0};
  };
  const auto city = [](const std::string& id, double lat) { return City(id, "c", 1, lat, 0); };
  const std::vector<pois::Poi> cities = {city("Tie", 10), city("Edge", 20), city("Out", 30),
                                         city("Fresh", 40), city("Stale", 50)};
  // Each group probes one limit. TIE1 and TIE2 share a point, and the later one is expected.
  // 39.9999 km matches and 40.1 km does not, so "Out" gets no pair. A report exactly 3 h old still
  // counts; one second more rules out STLE, although it lies on the city, and SOON, 1 km away,
  // takes its place.
  const std::vector<StationWeather> stations = {
      Station("TIE1", 10 + DegreesFor(5), 0, now),
      Station("TIE2", 10 + DegreesFor(5), 0, now),
      Station("EDGE", 20 + DegreesFor(39.9999), 0, now),
      Station("OUT1", 30 + DegreesFor(40.1), 0, now),
      Station("FRSH", 40, 0, ago(3h)),
      Station("STLE", 50, 0, ago(3h + 1s)),
      Station("SOON", 50 + DegreesFor(1), 0, ago(-1h)),
  };
  const auto pairs = CityWeatherService::Match(cities, stations, now);
  std::vector<std::string> got;
  for (const auto& pair : pairs) got.push_back(pair.City.Id + ":" + pair.Station.Icao);
  EXPECT_EQ(got, (std::vector<std::string>{"Tie:TIE2", "Edge:EDGE", "Fresh:FRSH", "Stale:SOON"}));
}

// Corridor whose places the test replaces at will, announcing each change as the real one would
// have to.
class FakeCorridor final : public ICityCorridor {
 public:
  void Set(std::vector<pois::Poi> places) {
    {
      std::lock_guard lock(mutex_);
      places_ = std::move(places);
    }
    // Raised after the lock is released: a handler that calls Places() on this thread would
    // otherwise block on the same mutex.
    changed_.Raise();
  }
  std::vector<pois::Poi> Places() override {
    std::lock_guard lock(mutex_);
    return places_;
  }
  Event<>& Changed() override { return changed_; }

 private:
  std::mutex mutex_;
  std::vector<pois::Poi> places_;
  Event<> changed_;
};

class CityWeatherServiceTest : public ::testing::Test {
 protected:
  CityWeatherServiceTest() {
    // Latitude 55 separates the two boxes of Route(): Oslo's starts at 59.91 - 0.5 = 59.41, the
    // one for Frankfurt and Munich at 48.14 - 0.5 = 47.64. Each station lies within 40 km of its
    // city; ENGM is the farthest, about 38 km from Oslo.
    weather_.SetArea([this](double south, double, double, double, std::stop_token) {
      {
        std::lock_guard lock(mutex_);
        if (failing_ == -1 || (failing_ == 1 && south > 55)) throw test::Unreachable("no answer");
      }
      const auto now = clock_.UtcNow();
      return south > 55 ? std::vector{Station("ENGM", 60.2, 11.1, now)}
                        : std::vector{Station("EDDF", 50.03, 8.57, now),
                                      Station("EDDM", 48.35, 11.78, now)};
    });
  }
  // The loop must end here, before members are destroyed: mutex_ and failing_ are declared after
  // service_ and so go first, yet the weather handler uses them.
  ~CityWeatherServiceTest() override { service_.Stop(); }

  /// 0: every area answers; 1: the northern area fails; -1: every area fails.
  void Fail(int failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  std::vector<pois::Poi> Route() {
    return {City("Q1794", "Frankfurt", 200, 50.11, 8.68),
            City("Q1726", "Munich", 300, 48.14, 11.58), City("Q585", "Oslo", 250, 59.91, 10.75)};
  }
  // Counts area requests since the start, including those that failed, because the fake records a
  // box before it answers.
  std::size_t Areas() const { return weather_.Boxes().size(); }
  /// Moves time on once the loop sleeps, and waits until it has asked `areas` areas in all.
  void Step(Clock::Duration span, std::size_t areas) {
    // A cycle over Route() asks two areas, hence areas - 2 up to the last second. The second wait
    // lets a loop that woke too early finish asking before the count is read. The final wait means
    // the cycle is over, so callers can check State() at once. A failed ASSERT leaves only this
    // helper, not the test.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(span - 1s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(Areas(), areas - 2) << "asked early";
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return Areas() == areas; }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  aislewing::test::CapturedLog log_;
  aislewing::test::ManualClock clock_;
  FakeCorridor corridor_;
  test::FakeWeather weather_;
  // Versions start at 7 here, so the first published result is 8. The service is declared after
  // the fakes, clock and log it refers to, so that they outlive it.
  CityWeatherService service_{corridor_, weather_, clock_, 7, log_.MakeLogger("CityWeather")};
  std::mutex mutex_;
  int failing_ = 0;
};

TEST_F(CityWeatherServiceTest, PublishesMatchesAndFollowsTheCorridor) {
  service_.Start();
  EXPECT_EQ(service_.State(), (CityWeatherState{7, 0}));
  EXPECT_EQ(ToJson(service_.Body("en")), R"({"version":7,"cities":[],"attribution":[]})");

  corridor_.Set(Route());
  ASSERT_TRUE(Eventually([&] { return service_.State().Count == 3; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const auto body = service_.Body("de");
  EXPECT_EQ(body.Version, 8);
  EXPECT_EQ(service_.State(), (CityWeatherState{8, 3}));
  // The cities appear by falling sitelinks, 300, 250 and 200, rather than in route order. Names
  // are in the language given to Body().
  EXPECT_EQ(
      ToJson(body, JsonWriteOptions{JsonEscaping::Relaxed, false}),
      R"j({"version":8,"cities":[{"id":"Q1726","name":"Munich (de)","lat":48.14,"lon":11.58,)j"
      R"j("station":"EDDM","observedUtc":"2024-06-01T12:00:00+00:00","tempC":11,)j"
      R"j("condition":"clear"},{"id":"Q585","name":"Oslo (de)","lat":59.91,"lon":10.75,)j"
      R"j("station":"ENGM","observedUtc":"2024-06-01T12:00:00+00:00","tempC":11,)j"
      R"j("condition":"clear"},{"id":"Q1794","name":"Frankfurt (de)","lat":50.11,"lon":8.68,)j"
      R"j("station":"EDDF","observedUtc":"2024-06-01T12:00:00+00:00","tempC":11,)j"
      R"j("condition":"clear"}],"attribution":["Weather: NOAA Aviation Weather Center"]})j");
  EXPECT_TRUE(log_.Contains("City weather: 3 of 3 cities from 3 stations in 2 areas"));

  // The same corridor again keeps the loop and its reports.
  corridor_.Set(Route());
  // Read straight after Set(): an unchanged corridor publishes nothing, and the running 30-minute
  // pause goes on, as the next step proves.
  EXPECT_EQ(service_.State(), (CityWeatherState{8, 3}));
  Step(30min, 4);
  EXPECT_EQ(service_.State(), (CityWeatherState{9, 3}));

  // A corridor without cities clears the reports and stops the loop.
  corridor_.Set({});
  // No waiting here either: the reports are cleared before Set() returns. Only the end of the loop
  // has to be awaited.
  EXPECT_EQ(service_.State(), (CityWeatherState{10, 0}));
  EXPECT_EQ(ToJson(service_.Body("en")), R"({"version":10,"cities":[],"attribution":[]})");
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 0; }));
}

TEST_F(CityWeatherServiceTest, FailedAreasKeepReportsAndBackOff) {
  Fail(1);
  service_.Start();
  corridor_.Set(Route());
  ASSERT_TRUE(Eventually([&] { return service_.State().Count == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(log_.Contains("City weather: one area not fetched: no answer"));
  EXPECT_TRUE(log_.Contains("City weather: 2 of 3 cities from 2 stations in 2 areas"));
  // One area failed: the next cycle comes after 60 s. Then every area fails: the reports stay,
  // and the pauses grow to 300 s and 900 s.
  Fail(-1);
  Step(60s, 4);
  Step(300s, 6);
  Step(900s, 8);
  // Still the version from the first cycle, so a cycle in which all areas fail publishes nothing
  // over existing reports.
  EXPECT_EQ(service_.State(), (CityWeatherState{8, 2}));
  // The pause does not grow beyond 900 s. After the cycle that succeeds it returns to 30 minutes.
  Fail(0);
  Step(900s, 10);
  EXPECT_EQ(service_.State(), (CityWeatherState{9, 3}));
  Step(30min, 12);
}

TEST_F(CityWeatherServiceTest, AFailedCycleRunsAgainAsSoonAsTheWeatherHostAnswers) {
  const auto watch = std::make_shared<pois::HostWatch>();
  std::atomic<bool> down{true};
  weather_.SetArea([&](double, double, double, double, std::stop_token) {
    if (down) {
      // The error carries the watch, the host and the watch's Answers value at the time of the
      // failure, which lets the service notice a later answer.
      throw WeatherSourceError(pois::PacedError{
          pois::PacedErrorKind::Network, 0, "refused",
          pois::HostRecovery{watch, "weather.example", watch->Answers("weather.example"), {}}});
    }
    return std::vector{Station("EDDF", 50.03, 8.57, clock_.UtcNow())};
  });
  service_.Start();
  corridor_.Set(Route());
  Step(60s, 4);
  // 300 s to go; the weather host answers another request: the cycle runs now.
  down = false;
  watch->Answered("weather.example");
  ASSERT_TRUE(Eventually([&] { return service_.State().Count == 1; }));
  // Three cycles of two areas, the last without any advance of the clock.
  EXPECT_EQ(Areas(), 6u);
}

TEST_F(CityWeatherServiceTest, EveryAreaFailingFromTheStartPublishesTheEmptyResult) {
  Fail(-1);
  service_.Start();
  corridor_.Set(Route());
  // Waits on the version, because the count is 0 both before and after the first cycle.
  ASSERT_TRUE(Eventually([&] { return service_.State().Version == 8; }));
  EXPECT_EQ(service_.State().Count, 0);
  Step(60s, 4);
  Step(300s, 6);
  Step(900s, 8);
  Step(900s, 10);
  EXPECT_FALSE(log_.Contains("cities from"));
}

}  // namespace
}  // namespace aislewing::destination
