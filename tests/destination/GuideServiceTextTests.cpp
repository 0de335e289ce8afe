/*
 * Checks how a destination guide is built from a city article, its district pages, the country's
 * places and short intros, with fake sources answering the requests. The fixture fills the tables
 * of source_ and pois_, a test changes some of them, FetchText builds the guide, and the checks
 * read both the returned data and the log of requests the fakes kept. The country query runs
 * beside the other requests, so its place in that log is not fixed and it is checked apart from
 * them. Intros works on a guide that already exists and fills the map the guide shares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "destination/GuideFixture.hpp"
#include "pois/PacedTestSupport.hpp"

namespace aislewing::destination {
namespace {

using pois::test::Eventually;
using test::Letters;

// Takes the titles first although ItemLinks stores the labels first, so that entries with titles
// only stay short. Both maps have the same type, so a swapped pair would still compile.
ItemLinks Titles(OrderedMap<std::string, std::string> titles,
                 OrderedMap<std::string, std::string> labels = {}) {
  return ItemLinks{std::move(labels), std::move(titles)};
}

// A castle ends up among the country's sights. A test that needs a view has to overwrite Type
// afterwards, as the fame limit test does with "waterfall".
pois::PoiCandidate Place(const std::string& id, double lat, double lon) {
  return pois::PoiCandidate{id, "castle", lat, lon, 10, false, false};
}

// The 250 letters put the article above the 200 characters a guide needs. The See entries differ
// on purpose: Old Town has a text, Tower names its own article, and Museum has neither, so only
// Museum needs its links looked up. The pipe in Tower's title is written as an entity because a
// bare one would end the template parameter.
const std::string CityText = Letters(250) +
                             "\n== Districts ==\n{{Regionlist\n"
                             "|region1name=[[Frankfurt/North]]\n"
                             "|region2name=[[Frankfurt/Far]]\n}}\n"
                             "== See ==\n"
                             "* {{see|name=Old Town|wikidata=Q11|content=The old town.}}\n"
                             "* {{see|name=Tower|wikidata=Q12|wikipedia=A&#124;B}}\n"
                             "* {{see|name=Museum|wikidata=Q14}}\n"
                             "== Do ==\n"
                             "* {{do|name=River tour|wikidata=Q13|content=By boat.}}\n"
                             "== Eat ==\n* {{eat|name=Cafe|content=Coffee.}}\n"
                             "== Sleep ==\n* {{sleep|name=Inn|content=Beds.}}\n";

class GuideTextTest : public test::GuideFixture {
 protected:
  GuideTextTest() {
    source_.Airports = {{"EDDF", "Q9"}};
    // The "voy" title names the travel article to fetch, so Q1 gives no guide without it. The
    // guide's own Titles leave "voy" out and keep the other languages, while labels supply names:
    // Q21 becomes "Castle One", and Q50 names the region.
    source_.LinkTable = {
        {"Q1", Titles({{"voy", "Frankfurt"}, {"en", "Frankfurt"}})},
        {"Q9", Titles({{"voy", "Frankfurt Airport"}})},
        {"Q14", Titles({{"en", "Museum (Frankfurt)"}})},
        {"Q21", Titles({{"voy", "Castle"}, {"en", "Castle One"}, {"de", "Burg Eins"}},
                       {{"de", "Burg Eins"}, {"en", "Castle One"}})},
        {"Q50", Titles({}, {{"en", "Hesse"}})},
    };
    source_.Articles = {
        {"Frankfurt", {"Frankfurt", CityText}},
        {"Frankfurt/North", {"Frankfurt/North", "== See ==\n* {{see|name=Zoo}}\n"}},
        {"Frankfurt/Far", {"Frankfurt/Far", "== See ==\n* {{see|name=Far away}}\n"}},
        {"Frankfurt Airport", {"Frankfurt Airport", "Flights."}},
    };
    // Out of range: taken as absent, so that district is never fetched.
    source_.Points = {{"Frankfurt/North", {50.1, 8.0}}, {"Frankfurt/Far", {95, 8}}};
    source_.FameTable = {{"Q21", {50, "Castle.jpg"}}, {"Q9", {80, "Airport.jpg"}}};
    source_.Region = "Q50";
    // Q22 has no entry in LinkTable or FameTable. It is still asked about in both requests, yet
    // the finished guide holds only Q21 as a country place.
    source_.Candidates = {Place("Q21", 51, 9), Place("Q22", 49, 10)};
    pois_.Texts = {{"en/Museum (Frankfurt)", "A museum."}, {"de/Burg Eins", "Eine Burg."}};
  }

  // Leaves out the country query, which runs at the same time as the others and may be logged
  // anywhere among them. What remains has a fixed order that can be compared element by element.
  std::vector<std::string> CallsButCountry() const {
    std::vector<std::string> calls;
    for (const auto& call : source_.Calls()) {
      if (!call.starts_with("Country")) calls.push_back(call);
    }
    return calls;
  }

  pois::Poi city_ = test::City("Q1", "Frankfurt");
};

// The order follows from what each request needs: the links give the article's title, the article
// gives the districts, their coordinates decide which district pages are fetched, and the ids
// found in all of these go into one fame request.
TEST_F(GuideTextTest, BuildsTheWholeGuideInTheRequestOrder) {
  const auto guide = service_.FetchText("EDDF", city_, {});

  // Fame ids run through the listings in guide order, then the country places, then the airport.
  // The last links request skips Q11 and Q13, which have a text, and Q12, which has a title, and
  // adds the region for its label.
  EXPECT_THAT(
      CallsButCountry(),
      ::testing::ElementsAre("Airport EDDF", "Links Q1,Q9", "Article Frankfurt",
                             "Coordinates Frankfurt/North,Frankfurt/Far", "Article Frankfurt/North",
                             "Article Frankfurt Airport", "Fame Q11,Q12,Q14,Q13,Q21,Q22,Q9",
                             "Links Q14,Q21,Q22,Q50 labels"));
  EXPECT_EQ(source_.Count("Country Q1 country 30"), 1u);
  // FetchText asks for English intros only, in one request. Castle One has no text in the fake, so
  // the map keeps an empty string for it.
  EXPECT_EQ(pois_.Calls(), std::vector<std::string>{"Extracts en Museum (Frankfurt),Castle One"});

  EXPECT_EQ(guide.Format, 1);
  EXPECT_EQ(guide.CityId, "Q1");
  EXPECT_EQ(guide.Icao, "EDDF");
  EXPECT_EQ(guide.Fetched, clock_.UtcNow());
  EXPECT_EQ(guide.Article, "Frankfurt");
  EXPECT_EQ(guide.Overview, std::vector<std::string>{Letters(250)});
  EXPECT_EQ(guide.CountryIso, "DE");
  EXPECT_EQ(guide.AirportItem, "Q9");
  EXPECT_EQ(guide.AirportFiles, std::vector<std::string>{"Airport.jpg"});
  EXPECT_FALSE(guide.AirportPhoto);
  EXPECT_FALSE(guide.PhotosChosen);
  EXPECT_EQ(guide.RegionId, "Q50");
  EXPECT_EQ(guide.RegionNames, (OrderedMap<std::string, std::string>{{"en", "Hesse"}}));

  // Zoo comes from the district page and is numbered after the city's own three sights. Sleep
  // precedes eat although the article has them the other way round, and country places come last,
  // which is why items.back() below is the castle.
  std::vector<std::string> keys;
  for (const auto& item : guide.Items()) keys.push_back(item.Key + "=" + item.Name);
  EXPECT_THAT(keys, ::testing::ElementsAre("sights/0=Old Town", "sights/1=Tower", "sights/2=Museum",
                                           "sights/3=Zoo", "tours/0=River tour", "sleep/all/0=Inn",
                                           "eat/all/0=Cafe", "country/sights/0=Castle One"));
  const auto items = guide.Items();
  EXPECT_EQ(items[2].Titles, (OrderedMap<std::string, std::string>{{"en", "Museum (Frankfurt)"}}));
  EXPECT_EQ(items[3].Area, "North");
  const GuideItem& castle = items.back();
  EXPECT_EQ(castle.Names,
            (OrderedMap<std::string, std::string>{{"de", "Burg Eins"}, {"en", "Castle One"}}));
  EXPECT_EQ(castle.Titles,
            (OrderedMap<std::string, std::string>{{"en", "Castle One"}, {"de", "Burg Eins"}}));
  EXPECT_EQ(castle.Files, std::vector<std::string>{"Castle.jpg"});

  // The Tower's title holds "|": never asked for, stored as having no intro.
  const auto& english = *guide.Intros.Map->Find("en");
  EXPECT_EQ(english, (OrderedMap<std::string, std::string>{
                         {"A|B", ""}, {"Museum (Frankfurt)", "A museum."}, {"Castle One", ""}}));
}

TEST_F(GuideTextTest, AShortOrMissingArticleGivesTheEmptyGuideAndStopsTheCountryQuery) {
  std::atomic<int> stopped{0};
  std::atomic<bool> hold{false};
  // The hook runs on the country query's side while FetchText goes on, hence the atomics. If no
  // stop arrives in time, the assertion leaves the hook before the count rises, so the check in
  // the loop fails too.
  source_.SetBefore([&](const std::string& call, std::stop_token stop) {
    if (!call.starts_with("Country") || !hold) return;
    // The country query is never collected: it must be stopped, not left running.
    ASSERT_TRUE(Eventually([&] { return stop.stop_requested(); }));
    ++stopped;
  });
  // Calls leaves out the country query. Without a title only the airport and links requests are
  // made; a missing or short article adds the article request. The last case reaches 200 as 150 +
  // 50, so the paragraph break is not counted, and goes on to the airport's article, fame and
  // labels: 6 in all.
  const struct {
    const char* Name;
    std::function<void()> Arrange;
    bool Empty;
    std::size_t Calls;
  } cases[] = {
      {"no travel-wiki title", [&] { source_.LinkTable.erase("Q1"); }, true, 2},
      {"no article", [&] { source_.Articles.erase("Frankfurt"); }, true, 3},
      {"199 characters", [&] { source_.Articles["Frankfurt"].Text = Letters(199); }, true, 3},
      {"200 characters in two paragraphs",
       [&] { source_.Articles["Frankfurt"].Text = Letters(150) + "\n\n" + Letters(50); }, false, 6},
  };
  int expectedStops = 0;
  for (const auto& c : cases) {
    const auto links = source_.LinkTable;
    const auto articles = source_.Articles;
    c.Arrange();
    hold = c.Empty;
    // Forgets the logged calls but leaves the tables as Arrange set them, so the counts below
    // belong to this case alone.
    source_.Clear();
    const auto guide = service_.FetchText("EDDF", city_, {});
    EXPECT_EQ(!guide.Article, c.Empty) << c.Name;
    EXPECT_EQ(CallsButCountry().size(), c.Calls) << c.Name;
    if (c.Empty) {
      // Intros is compared with itself because its map is created inside FetchText. The assertion
      // below checks separately that even an empty guide has one.
      EXPECT_EQ(guide, (GuideData{1,
                                  "Q1",
                                  "EDDF",
                                  clock_.UtcNow(),
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  false,
                                  guide.Intros,
                                  {},
                                  {}}))
          << c.Name;
      ASSERT_TRUE(guide.Intros.Map) << c.Name;
      ++expectedStops;
      // stopped grows over the whole loop, so it is compared with a running total. Waiting here
      // also keeps a late stop from being counted in the next case.
      EXPECT_TRUE(Eventually([&] { return stopped == expectedStops; })) << c.Name;
    }
    source_.LinkTable = links;
    source_.Articles = articles;
  }
}

// A failure of the country query must not cost the rest of the guide. The region is lost with the
// places because it arrives in the same answer, and the fame request goes out without Q21 and Q22.
TEST_F(GuideTextTest, AFailedCountryQueryGivesAGuideWithoutCountryPlacesForADay) {
  source_.SetBefore([](const std::string& call, std::stop_token) {
    if (call.starts_with("Country")) throw test::Failed("SPARQL timed out");
  });
  const auto guide = service_.FetchText("EDDF", city_, {});
  EXPECT_TRUE(Logged(
      "Guide Frankfurt: the country's places weren't fetched (SPARQL timed out); the guide goes "
      "without them for a day"));
  // The short life is stored as an earlier fetch time: a guide kept for 30 days and dated 29 days
  // back has one day left.
  EXPECT_EQ(guide.Fetched.UtcTicks(),
            clock_.UtcNow().UtcTicks() - 29 * DateTimeOffset::TicksPerDay);
  EXPECT_TRUE(guide.Country.empty());
  EXPECT_FALSE(guide.RegionId);
  EXPECT_FALSE(guide.RegionNames);
  EXPECT_EQ(source_.Count("Fame Q11,Q12,Q14,Q13,Q9"), 1u);
}

// The city's own country wins over the airport's: DE with a US airport still asks by country, and
// the far place is dropped. The airport's country counts only when the city has none, and with
// neither the query goes by country and no code is stored.
TEST_F(GuideTextTest, LargeCountriesAskByRegionWithoutADistanceLimit) {
  // 5000 km away: beyond the country limit, kept by region.
  source_.Candidates = {Place("Q21", 50, 80)};
  const struct {
    std::optional<std::string> CityCountry;
    std::optional<std::string> AirportCountry;
    const char* Query;
    std::size_t CountryPlaces;
    std::optional<std::string> Iso;
  } cases[] = {
      {"US", std::nullopt, "Country Q1 region 30", 1, "US"},
      {std::nullopt, "US", "Country Q1 region 30", 1, "US"},
      {"DE", "US", "Country Q1 country 30", 0, "DE"},
      {std::nullopt, std::nullopt, "Country Q1 country 30", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    city_.Country = c.CityCountry;
    countryOf_ = [&](const std::string& icao) {
      EXPECT_EQ(icao, "EDDF");
      return c.AirportCountry;
    };
    source_.Clear();
    const auto guide = service_.FetchText("EDDF", city_, {});
    EXPECT_EQ(source_.Count(c.Query), 1u) << c.Query;
    std::size_t places = 0;
    for (const auto& group : guide.Country) places += group.Items.size();
    EXPECT_EQ(places, c.CountryPlaces) << c.Query;
    EXPECT_EQ(guide.CountryIso, c.Iso);
  }
}

// The ids add up to 45 + 8 + 1 airport = 54. Country places and the airport keep their places,
// which leaves 50 - 8 - 1 = 41 for listings: Q100 to Q140 at indexes 0 to 40, with Q141 to Q144
// cut.
TEST_F(GuideTextTest, FameAsksForAtMostFiftyIdsAndNothingWithoutIds) {
  // 8 country places (4 sights, 4 views) and 45 sights with ids.
  std::string text = Letters(250) + "\n== See ==\n";
  for (int i = 0; i < 45; ++i) {
    text += "* {{see|name=S" + std::to_string(i) + "|wikidata=Q" + std::to_string(100 + i) + "}}\n";
  }
  source_.Articles["Frankfurt"].Text = text;
  source_.Candidates.clear();
  for (int i = 0; i < 4; ++i) {
    source_.Candidates.push_back(Place("Q" + std::to_string(200 + i), 51 + i * 0.1, 9));
    auto view = Place("Q" + std::to_string(300 + i), 51 + i * 0.1, 10);
    view.Type = "waterfall";
    source_.Candidates.push_back(view);
  }
  service_.FetchText("EDDF", city_, {});
  std::vector<std::string> fame;
  for (const auto& call : source_.Calls()) {
    if (call.starts_with("Fame ")) fame.push_back(call.substr(5));
  }
  ASSERT_EQ(fame.size(), 1u);
  std::vector<std::string> ids;
  // After the last comma, find returns npos; substr then stops at the end of the string, and start
  // moves past the size to end the loop. For "Q1,Q9" start goes 0, 3, 6.
  for (std::size_t start = 0; start <= fame[0].size();) {
    const auto comma = fame[0].find(',', start);
    ids.push_back(fame[0].substr(start, comma - start));
    start = comma == std::string::npos ? fame[0].size() + 1 : comma + 1;
  }
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids[40], "Q140");
  EXPECT_EQ(ids[41].substr(0, 2), "Q2");
  EXPECT_EQ(ids.back(), "Q9");

  // No listing, country or airport ids: no fame request at all.
  source_.Articles["Frankfurt"].Text = Letters(250);
  // All three origins of ids have to be emptied, since the airport's id alone would be enough for
  // a request.
  source_.Candidates.clear();
  source_.Airports.clear();
  source_.Clear();
  service_.FetchText("EDDF", city_, {});
  EXPECT_EQ(source_.Count("Fame"), 0u);
}

TEST_F(GuideTextTest, IntrosAskOnlyForTitlesTheWikiStillLacks) {
  GuideData guide;
  // Intros adds to this map through the shared pointer, so a guide made by hand has to bring one.
  guide.Intros.Map = std::make_shared<IntroMap>();
  GuideItem sight;
  sight.Key = "sights/0";
  sight.Name = "Tower";
  sight.Titles = OrderedMap<std::string, std::string>{{"en", "Tower"}, {"de", "Turm"}};
  GuideItem told = sight;
  told.Key = "sights/1";
  told.Text = "Has a text.";
  told.Titles = OrderedMap<std::string, std::string>{{"en", "Told"}};
  GuideItem place;
  place.Key = "country/sights/0";
  place.Name = "Castle";
  place.Text = "Country places are asked for anyway.";
  place.Titles = OrderedMap<std::string, std::string>{{"en", "Castle"}, {"de", "Burg Eins"}};
  guide.Sights = {GuideGroup{"sights", std::nullopt, {sight, told}}};
  guide.Country = {GuideGroup{"sights", std::nullopt, {place}}};

  // English asks for the sight without a text and for the country place, but not for "Told".
  // German asks only for the country place's title and leaves out "Turm". The repeated German call
  // sends nothing, as the map already holds "Burg Eins".
  service_.Intros(guide, "en", {});
  service_.Intros(guide, "de", {});
  service_.Intros(guide, "de", {});
  EXPECT_EQ(pois_.Calls(),
            (std::vector<std::string>{"Extracts en Tower,Castle", "Extracts de Burg Eins"}));
  EXPECT_EQ(*guide.Intros.Map->Find("de"),
            (OrderedMap<std::string, std::string>{{"Burg Eins", "Eine Burg."}}));
  EXPECT_EQ(*guide.Intros.Map->Find("en"),
            (OrderedMap<std::string, std::string>{{"Tower", ""}, {"Castle", ""}}));
}

}  // namespace
}  // namespace aislewing::destination
