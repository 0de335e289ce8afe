/*
 * Runs the guide service from flight plan to finished photos against the fakes, covering building,
 * caching, retries, replacement by another city and intro texts. A test names an airport with
 * SetAirport and then its city with OnCity, which starts a run in the background. From there it
 * waits for log lines, sleepers on the manual clock or recorded requests, and only then checks the
 * state, the gate and the calls. Version numbers count up from the fixture's 100 with each
 * published change, so an exact version shows how many changes were made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/OutsideFile.hpp"
#include "destination/GuideFixture.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PacedTestSupport.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::destination {
namespace {

using namespace std::chrono_literals;
using pois::test::Eventually;
using test::Letters;

/// Blocks a fake's request until the test lets it go (or its run is cancelled).
class Latch {
 public:
  // Returns on cancellation too, and CallLog::Record then turns the stopped token into a failure.
  // The counter never goes down, so Waiting stays true once a request has arrived, even after it
  // was let go.
  void Wait(std::stop_token stop) {
    ++waiting_;
    Eventually([&] { return open_.load() || stop.stop_requested(); });
  }
  void Open() { open_ = true; }
  bool Waiting() const { return waiting_ > 0; }

 private:
  std::atomic<bool> open_{false};
  std::atomic<int> waiting_{0};
};

/// The gate's timer always sleeps on the clock: a pausing run is the second sleeper.
class GuideServiceTest : public test::GuideFixture {
 protected:
  // Both cities share one article text with a single sight, and the airport's picture comes
  // through the fame table. A complete build therefore has two photos: Tower.jpg and then
  // Airport.jpg.
  GuideServiceTest() {
    source_.Airports = {{"EDDF", "Q9"}};
    source_.LinkTable = {
        {"Q1", ItemLinks{{}, {{"voy", "Frankfurt"}}}},
        {"Q2", ItemLinks{{}, {{"voy", "Offenbach"}}}},
        {"Q21", ItemLinks{{{"en", "Castle"}}, {{"en", "Castle"}, {"de", "Burg"}}}},
    };
    const std::string text =
        Letters(250) +
        "\n== See ==\n* {{see|name=Tower|wikidata=Q11|image=Tower.jpg|content=Tall.}}\n";
    source_.Articles = {{"Frankfurt", {"Frankfurt", text}}, {"Offenbach", {"Offenbach", text}}};
    source_.FameTable = {{"Q9", {80, "Airport.jpg"}}};
    // The only country place. Its link titles, "Castle" in English and "Burg" in German, are what
    // intro requests are made from.
    source_.Candidates = {pois::PoiCandidate{"Q21", "castle", 51, 9, 10, false, false}};
    photos_.Offer("Tower.jpg");
    photos_.Offer("Airport.jpg");
  }

  /// The reasons the gate was opened with, in order.
  std::vector<std::string> Opened() const {
    std::vector<std::string> reasons;
    for (const auto& line : Lines("Route POIs")) {
      // Cuts the reason out of the gate's line: the text after " s (" (four characters, hence + 4)
      // up to "; held for ", for example "the guide is done".
      const auto start = line.find(" s (") + 4;
      reasons.push_back(line.substr(start, line.find("; held for ") - start));
    }
    return reasons;
  }
  /// The gate opens just after a run's last log line.
  void WaitOpened(std::size_t count) {
    // A failed ASSERT leaves only this helper; the calling test carries on and may report further
    // failures.
    ASSERT_TRUE(Eventually([&] { return Opened().size() == count; })) << count;
  }
  void WaitLogged(const std::string& line) {
    ASSERT_TRUE(Eventually([&] { return Logged(line); })) << line;
  }

  pois::Poi frankfurt_ = test::City("Q1", "Frankfurt");
};

TEST_F(GuideServiceTest, BuildsPublishesAndNumbersThePhotosOfADestination) {
  EXPECT_FALSE(service_.State());
  service_.SetAirport("EDDF");
  EXPECT_EQ(service_.State(), (GuideState{101, true, false}));
  EXPECT_FALSE(gate_.IsOpen());
  // Naming the same airport again is no change, so the version stays at 101 and the guide is not
  // restarted.
  service_.SetAirport("EDDF");
  EXPECT_EQ(service_.State()->Version, 101);

  // Another airport's city is not this guide's.
  service_.OnCity("EHAM", test::City("Q727", "Amsterdam"));
  // Must be set before OnCity, which starts the run that downloads the photo.
  photos_.MarkDead("Airport.jpg");
  service_.OnCity("EDDF", frankfurt_);
  WaitLogged("Guide Frankfurt: 2 photos, 1 fetched now (0.0 s)");
  EXPECT_TRUE(
      Logged("Guide Frankfurt: text from Frankfurt (0.0 s): 1 sights and tours, 0 hotels, 0 "
             "restaurants, 1 country places"));
  EXPECT_EQ(source_.Count("Airport"), 1u);
  EXPECT_EQ(photos_.Calls(), (std::vector<std::string>{"Choose Tower.jpg,Airport.jpg",
                                                       "Fetch Tower.jpg", "Fetch Airport.jpg"}));
  // SetAirport made version 101, and the four steps below lead to 105. The download of the dead
  // Airport.jpg counts as a step although no file came of it.
  WaitOpened(1);
  // Text, chosen photos, two downloads.
  EXPECT_EQ(service_.State(), (GuideState{105, false, true}));
  EXPECT_EQ(Opened(), std::vector<std::string>{"the guide is done"});

  // Numbers in the photo order, the airport's under "airport"; a dead file has none.
  EXPECT_EQ(service_.PhotoFile(0), std::filesystem::path("/photos/Tower.jpg"));
  // -1 is below the range, 1 belongs to Airport.jpg, whose download failed, and 2 is past the end.
  for (const int number : {-1, 1, 2}) EXPECT_FALSE(service_.PhotoFile(number)) << number;

  // The cached guide holds the chosen photos.
  const auto stored =
      GuideCache::Read(ReadOutsideFile(temp_.Path() / "guides" / "Q1.json", 1 << 20));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->PhotosChosen);
  EXPECT_EQ(stored->AirportPhoto->File, "Airport.jpg");

  // The plan goes: no guide, and the gate opens.
  service_.SetAirport(std::nullopt);
  EXPECT_FALSE(service_.State());
  EXPECT_FALSE(service_.PhotoFile(0));
  service_.SetAirport("EHAM");
  EXPECT_FALSE(gate_.IsOpen());
  // Clearing the plan opens the gate here because EHAM had closed it. The earlier clearing found
  // it already open and added no reason, so the list has two entries.
  service_.SetAirport(std::nullopt);
  EXPECT_EQ(Opened(), (std::vector<std::string>{"the guide is done", "no flight plan"}));
}

TEST_F(GuideServiceTest, NoCityOrNoArticleEndTheGuideAndAnEmptyGuideIsReusedFromTheCache) {
  service_.SetAirport("EDDF");
  service_.OnCity("EDDF", std::nullopt);
  EXPECT_TRUE(Logged("Guide EDDF: no city, so no guide"));
  // 101 for the new airport, 102 for ending without a city. Loading is off, so nobody waits for a
  // guide that will not come.
  EXPECT_EQ(service_.State(), (GuideState{102, false, false}));

  source_.Articles.clear();
  // The detour over EHAM is needed because setting EDDF twice in a row changes nothing. It makes
  // versions 103 and 104, and the end without an article makes 105.
  service_.SetAirport("EHAM");
  service_.SetAirport("EDDF");
  service_.OnCity("EDDF", frankfurt_);
  WaitLogged("Guide Frankfurt: no usable Wikivoyage article, so no guide (0.0 s)");
  ASSERT_TRUE(Eventually([&] { return service_.State() == GuideState{105, false, false}; }));

  // The country query, started first, may come late.
  ASSERT_TRUE(Eventually([&] { return source_.Count("Country") == 1; }));
  // The baseline for the second visit, which must add no request: even the finding that a city has
  // no article is read back from the cache.
  const auto calls = source_.Calls().size();
  service_.SetAirport("EHAM");
  service_.SetAirport("EDDF");
  service_.OnCity("EDDF", frankfurt_);
  WaitLogged("Guide Frankfurt: from the bridge's cache (fetched 2024-06-01)");
  ASSERT_TRUE(Eventually([&] { return service_.State() == GuideState{108, false, false}; }));
  EXPECT_EQ(source_.Calls().size(), calls);
  EXPECT_TRUE(photos_.Calls().empty());
  // One opening each for the missing city, the fetched empty guide and the cached empty guide; the
  // last two give the same reason.
  WaitOpened(3);
  EXPECT_EQ(Opened(), (std::vector<std::string>{"no destination city", "the city has no guide",
                                                "the city has no guide"}));
}

TEST_F(GuideServiceTest, FailuresPauseThirtyThenTwoAndTenMinutesAndANewDestinationEndsThePause) {
  const struct {
    std::function<void()> Fail;
    LogLevel Level;
    std::string Message;
  } cases[] = {
      {[] { throw test::Failed("service unreachable"); }, LogLevel::Information,
       "service unreachable"},
      // Unexpected faults are retried the same way, as warnings: the seats never stay loading.
      {[] { throw std::logic_error("bad state"); }, LogLevel::Warning, "bad state"},
  };
  for (const auto& c : cases) {
    // The hook refers to the loop's case, so it is removed further down before the loop moves on.
    source_.SetBefore([&](const std::string& call, std::stop_token) {
      if (call.starts_with("Airport")) c.Fail();
    });
    service_.SetAirport("EDDF");
    service_.OnCity("EDDF", frankfurt_);
    // The pause grows from 30 s to 120 s to 600 s and then stays there, which the repeated last
    // value checks.
    for (const auto pause : {30s, 120s, 600s, 600s}) {
      // The clock may move only once the run is asleep beside the gate's timer; an advance made
      // earlier would not count towards its pause.
      ASSERT_TRUE(clock_.WaitForSleepers(2));
      const auto attempts = source_.Count("Airport");
      const std::string line = "Guide EDDF not fetched: " + c.Message + ". Trying again in " +
                               std::to_string(pause.count()) + " s.";
      ASSERT_TRUE(Eventually([&] { return Logged(line); })) << line;
      // One second short of the pause nothing may be requested. The remaining second must bring
      // exactly one more attempt.
      clock_.Advance(pause - 1s);
      ASSERT_TRUE(clock_.WaitForSleepers(2));
      EXPECT_EQ(source_.Count("Airport"), attempts);
      clock_.Advance(1s);
      ASSERT_TRUE(Eventually([&] { return source_.Count("Airport") == attempts + 1; }));
    }
    bool warned = false;
    // Both failures log the same wording, so the level is checked together with the message:
    // Information for a service failure, Warning for an unexpected exception.
    for (const auto& entry : log_.Entries()) {
      warned = warned || (entry.Level == c.Level &&
                          entry.Message.starts_with("Guide EDDF not fetched: " + c.Message));
    }
    EXPECT_TRUE(warned) << c.Message;
    EXPECT_TRUE(service_.State()->Loading);

    // A new destination during the pause ends the old run at once, with no message.
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    const auto lines = log_.Messages().size();
    source_.SetBefore({});
    service_.SetAirport("EHAM");
    // Only the gate's timer still sleeps, so the paused run has ended without the clock moving.
    ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
    EXPECT_EQ(log_.Messages().size(), lines);
    service_.SetAirport(std::nullopt);
    source_.Clear();
  }
  // The first failure opens the gate so that others need not wait for the pause, and the "again"
  // line shows that a retry holds it once more.
  const auto reasons = Opened();
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], "the guide failed for now");
  EXPECT_THAT(Lines("held for the guide to EDDF, again"), ::testing::Not(::testing::IsEmpty()));
}

TEST_F(GuideServiceTest, AFailedGuideTriesAgainAsSoonAsItsHostAnswers) {
  const auto watch = std::make_shared<pois::HostWatch>();
  std::atomic<bool> down{true};
  source_.SetBefore([&](const std::string& call, std::stop_token) {
    if (down && call.starts_with("Airport")) {
      // The error carries the watch, the host's name and the watch's Answers value at the time of
      // the failure, which gives the service what it needs to notice a later answer from that
      // host.
      throw pois::PoiSourceError(pois::PacedError{
          pois::PacedErrorKind::Network, 0, "refused",
          pois::HostRecovery{watch, "wiki.example", watch->Answers("wiki.example"), {}}});
    }
  });
  service_.SetAirport("EDDF");
  service_.OnCity("EDDF", frankfurt_);
  WaitLogged("Guide EDDF not fetched: refused. Trying again in 30 s.");
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // A second failure moves the run into the 120 s pause. The clock stands still from here on, so
  // the third attempt can only come from the watch.
  clock_.Advance(30s);
  WaitLogged("Guide EDDF not fetched: refused. Trying again in 120 s.");
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // An answer from another host leaves the pause running; one from this host ends it.
  watch->Answered("commons.example");
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(source_.Count("Airport"), 2u);
  // Has to happen before the answer is announced, because the retry may start at once and would be
  // refused again.
  down = false;
  watch->Answered("wiki.example");
  WaitLogged("Guide Frankfurt: 2 photos, 2 fetched now (0.0 s)");
  EXPECT_EQ(source_.Count("Airport"), 3u);
}

TEST_F(GuideServiceTest, TheSameCityAgainKeepsItsBuildAndAnotherCityReplacesIt) {
  Latch latch;
  source_.SetBefore([&](const std::string& call, std::stop_token stop) {
    // Matches the whole line, so only Frankfurt's article is held and Offenbach's build can pass.
    if (call == "Article Frankfurt") latch.Wait(stop);
  });
  service_.SetAirport("EDDF");
  service_.OnCity("EDDF", frankfurt_);
  ASSERT_TRUE(Eventually([&] { return latch.Waiting(); }));
  // The destination names the city again when only the origin changed.
  service_.OnCity("EDDF", frankfurt_);
  EXPECT_EQ(source_.Count("Airport"), 1u);
  EXPECT_EQ(service_.State(), (GuideState{101, true, false}));

  // Another city: the Frankfurt build is cancelled and publishes nothing.
  service_.OnCity("EDDF", test::City("Q2", "Offenbach"));
  WaitLogged("Guide Offenbach: 2 photos, 2 fetched now (0.0 s)");
  EXPECT_EQ(source_.Count("Airport"), 2u);
  EXPECT_EQ(source_.Count("Article Offenbach"), 1u);
  EXPECT_TRUE(Lines("Guide Frankfurt").empty());
  // 101 for the airport, one more for replacing the city, then the text, the chosen photos and two
  // downloads: 106.
  EXPECT_EQ(service_.State(), (GuideState{106, false, true}));
}

TEST_F(GuideServiceTest, ACachedGuideWithoutPhotosOnlyChoosesThemAndNeverSendsAPipe) {
  GuideData cached;
  cached.CityId = "Q1";
  cached.Icao = "EDDF";
  cached.Fetched = clock_.UtcNow();
  cached.Article = "Frankfurt";
  GuideItem sight;
  sight.Key = "sights/0";
  sight.Name = "Tower";
  // MediaWiki would split the first name into two files.
  sight.Files = std::vector<std::string>{"A|B.jpg", "Tower.jpg"};
  GuideItem odd = sight;
  odd.Key = "sights/1";
  odd.Files = std::vector<std::string>{"C|D.jpg"};
  cached.Sights = {GuideGroup{"sights", std::nullopt, {sight, odd}}};
  // Written before OnCity, so the run finds a stored text whose photos were never chosen and can
  // skip the source altogether.
  temp_.Write("guides/Q1.json", GuideCache::Write(cached));

  service_.SetAirport("EDDF");
  service_.OnCity("EDDF", frankfurt_);
  WaitLogged("Guide Frankfurt: 1 photos, 1 fetched now (0.0 s)");
  EXPECT_TRUE(source_.Calls().empty());
  // "A|B.jpg" is dropped from the first sight's list. The second sight has no usable file left and
  // sends no group at all; an empty group would have shown as a trailing comma.
  EXPECT_EQ(photos_.Calls(), (std::vector<std::string>{"Choose Tower.jpg", "Fetch Tower.jpg"}));
  EXPECT_EQ(service_.PhotoFile(0), std::filesystem::path("/photos/Tower.jpg"));
}

TEST_F(GuideServiceTest, APhotoFailurePausesWithoutHoldingTheGateAndKeepsTheText) {
  std::atomic<int> fails{1};
  photos_.SetBefore([&](const std::string& call, std::stop_token) {
    // Only requests to choose reach the counter, because && stops at the first false. It goes from
    // 1 to 0 on the first, which fails; later ones pass.
    if (call.starts_with("Choose") && fails-- > 0) throw test::Failed("Commons is busy");
  });
  service_.SetAirport("EDDF");
  service_.OnCity("EDDF", frankfurt_);
  WaitLogged("Guide photos for Frankfurt paused: Commons is busy. Trying again in 30 s.");
  // The text is published as version 102 and loading is off, although the photos are still to
  // come.
  EXPECT_EQ(service_.State(), (GuideState{102, false, true}));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(30s);
  // The 30.0 s include the pause, since the run keeps its start time on the manual clock while
  // only the photos are retried.
  WaitLogged("Guide Frankfurt: 2 photos, 2 fetched now (30.0 s)");
  EXPECT_EQ(Opened(), (std::vector<std::string>{"the guide's photos wait for Commons"}));
  EXPECT_TRUE(Lines("held for the guide to EDDF, again").empty());
}

TEST_F(GuideServiceTest, IntrosAreFetchedOncePerLanguageAndSavedWithTheGuideAsPublishedThen) {
  EXPECT_FALSE(service_.Body("de"));
  Latch choose;
  photos_.SetBefore([&](const std::string& call, std::stop_token stop) {
    if (call.starts_with("Choose")) choose.Wait(stop);
  });
  Latch extracts;
  std::atomic<int> frenchFailures{1};
  pois_.SetBefore([&](const std::string& call, std::stop_token stop) {
    if (call == "Extracts de Burg") extracts.Wait(stop);
    if (call.starts_with("Extracts fr") && frenchFailures-- > 0) throw test::Failed("no answer");
  });
  // Gives the castle a French title, so the French request below has something to fetch.
  source_.LinkTable["Q21"].Titles.InsertOrAssign("fr", "Château");
  service_.FetchIntros("de");  // no guide yet: nothing
  service_.SetAirport("EDDF");
  service_.OnCity("EDDF", frankfurt_);
  ASSERT_TRUE(Eventually([&] { return choose.Waiting(); }));

  // The text is out, its photos not yet chosen; a German seat asks twice.
  service_.FetchIntros("de");
  service_.FetchIntros("de");
  ASSERT_TRUE(Eventually([&] { return extracts.Waiting(); }));
  // The photos finish while the German intros are still held. The intros are then saved last, so
  // the stored file shows whether they kept the photos chosen in the meantime.
  choose.Open();
  WaitLogged("Guide Frankfurt: 2 photos, 2 fetched now (0.0 s)");
  extracts.Open();
  WaitLogged("Guide Q1: country intros in de");
  // Two requests for German made one fetch, because the second came while the first was still
  // running.
  EXPECT_EQ(pois_.Count("Extracts de"), 1u);
  const auto stored =
      GuideCache::Read(ReadOutsideFile(temp_.Path() / "guides" / "Q1.json", 1 << 20));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->PhotosChosen);
  EXPECT_TRUE(stored->Intros.Map->contains("de"));

  // A failed fetch is asked for again by the next request.
  service_.FetchIntros("fr");
  WaitLogged("Guide intros in fr not fetched: no answer");
  service_.FetchIntros("fr");
  WaitLogged("Guide Q1: country intros in fr");
  EXPECT_EQ(pois_.Count("Extracts fr"), 2u);
  // 101 for the airport, four steps of the build up to 105, then 106 for German and 107 for
  // French. The failed French fetch and the doubled German request add nothing.
  EXPECT_EQ(service_.State()->Version, 107);
}

}  // namespace
}  // namespace aislewing::destination
