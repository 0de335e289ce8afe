/*
 * Checks how guides are kept on disk: the file name picked for a city, the exact JSON written,
 * which stored guides are accepted again, and what damaged files or parallel saves lead to. A
 * fresh temporary folder, a captured log and a manual clock standing at Now make ages and warnings
 * exact. The saving tests start from the guide built by SmallGuide, save it under a mutex that the
 * caller supplies, and load it back by city and airport.
 */
#include "destination/GuideCache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::destination {
namespace {

const DateTimeOffset Now = DateTimeOffset::FromParts(2026, 12, 13, 12, 0, 0);

GuideData SmallGuide() {
  GuideItem item;
  item.Key = "sights/0";
  item.Kind = "sight";
  item.Name = "Louvre";
  item.Wikidata = "Q19675";
  item.Lat = 48.86;
  item.Lon = 2.5;
  item.Names = OrderedMap<std::string, std::string>{{"en", "Louvre"}};
  item.Files = std::vector<std::string>{"L.jpg"};
  item.Photo = pois::PhotoRecord{"L.jpg", "https://x/L.jpg", 800, 600, "A", "CC BY-SA 4.0",
                                 "https://x/File:L.jpg"};
  GuideData guide;
  guide.CityId = "Q90";
  guide.Icao = "LFPG";
  // Twelve days and two hours before Now, so this guide is young enough to load. The 5'000'000
  // ticks are half a second, which the golden text shows as ".5" without trailing zeros.
  guide.Fetched = DateTimeOffset::FromParts(2026, 12, 1, 10, 0, 0, 5'000'000);
  guide.Article = "Paris";
  guide.Overview = {"Café & co"};
  guide.Airport = GuideTextPart{"Paris", {GuideTextSection{std::nullopt, {{"p", "Take the RER"}}}}};
  guide.Sights = {GuideGroup{"sights", std::nullopt, {item}}};
  guide.Restaurants = {GuideGroup{"h:cafés", "Cafés", {}}};
  guide.CountryIso = "FR";
  guide.AirportItem = "Q1";
  guide.AirportFiles = std::vector<std::string>{"CDG.jpg"};
  guide.PhotosChosen = true;
  guide.Intros.Map = std::make_shared<IntroMap>();
  (*guide.Intros.Map)["en"]["Louvre"] = "The Louvre";
  guide.RegionNames = OrderedMap<std::string, std::string>{{"fr", "Île"}};
  return guide;
}

class GuideCacheTest : public ::testing::Test {
 protected:
  void WriteFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  test::TempDir dir_;
  // Only WriteFile creates this folder, so in the saving tests the cache has to make it. The order
  // of these fields matters: folder_ is built from dir_, and cache_ from folder_, log_ and clock_.
  std::filesystem::path folder_ = dir_.Path() / "cache" / "guides";
  test::CapturedLog log_;
  test::ManualClock clock_{Now};
  GuideCache cache_{folder_, log_.MakeLogger(), clock_};
};

TEST_F(GuideCacheTest, PathsNameItemIdsOnly) {
  // Only "Q" followed by digits alone becomes a file name; anything else falls back to city.json.
  // That keeps "../Q1" inside the folder, and "Q1\n" covers a trailing newline, which some pattern
  // matchers let through at the end of a line.
  const struct {
    std::string CityId;
    std::string File;
  } cases[] = {{"Q123", "Q123.json"}, {"q123", "city.json"}, {"Q12a", "city.json"},
               {"", "city.json"},     {"Q1\n", "city.json"}, {"../Q1", "city.json"}};
  for (const auto& c : cases) {
    EXPECT_EQ(cache_.PathFor(c.CityId), folder_ / c.File) << c.CityId;
  }
}

TEST_F(GuideCacheTest, WritesGoldenBytes) {
  // Kept apart because the same object is expected twice: inside its sights group and again in the
  // flat "items" list that closes the guide.
  const std::string item =
      R"({"key":"sights/0","kind":"sight","name":"Louvre","alt":null,"area":null,"price":null,)"
      R"("hours":null,"address":null,"directions":null,"checkIn":null,"checkOut":null,"text":null,)"
      R"("article":null,"wikidata":"Q19675","lat":48.86,"lon":2.5,"names":{"en":"Louvre"},)"
      R"("titles":null,"files":["L.jpg"],"photo":{"file":"L.jpg","largeUrl":"https://x/L.jpg",)"
      R"("width":800,"height":600,"author":"A","licence":"CC BY-SA 4.0",)"
      R"("sourceUrl":"https://x/File:L.jpg"}})";
  const std::string expected =
      R"({"format":1,"cityId":"Q90","icao":"LFPG","fetched":"2026-12-01T10:00:00.5+00:00",)"
      R"("article":"Paris","overview":["Caf\u00E9 \u0026 co"],"airport":{"article":"Paris",)"
      R"("sections":[{"heading":null,"blocks":[{"kind":"p","text":"Take the RER"}]}]},)"
      R"("sights":[{"id":"sights","label":null,"items":[)" + item + R"(]}],"hotels":[],)"
      R"("restaurants":[{"id":"h:caf\u00E9s","label":"Caf\u00E9s","items":[]}],"country":[],)"
      R"("countryIso":"FR","airportItem":"Q1","airportFiles":["CDG.jpg"],"airportPhoto":null,)"
      R"("photosChosen":true,"intros":{"en":{"Louvre":"The Louvre"}},"regionId":null,)"
      R"("regionNames":{"fr":"\u00CEle"},"items":[)" + item + "]}";
  std::mutex lock;
  cache_.Save(SmallGuide(), lock);
  std::ifstream file(folder_ / "Q90.json", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(written, expected);

  const auto loaded = cache_.Load("Q90", "LFPG");
  ASSERT_TRUE(loaded);
  // Writing the loaded guide again must give the same bytes, so reading may not drop or change
  // anything that is written.
  EXPECT_EQ(GuideCache::Write(*loaded), expected);
  EXPECT_EQ(loaded->Sights, SmallGuide().Sights);
}

TEST_F(GuideCacheTest, LoadUsesOnlyRecentGuidesOfTheSameAirport) {
  const std::int64_t hour = 3600 * DateTimeOffset::TicksPerSecond;
  // The age limit is exclusive: 29 days and 23 hours still loads, exactly 30 days does not. The
  // last case is only an hour old and fails on the airport alone. Every case overwrites the same
  // Q90.json.
  const struct {
    std::int64_t AgeTicks;
    std::string Icao;
    bool Used;
  } cases[] = {
      {29 * DateTimeOffset::TicksPerDay + 23 * hour, "LFPG", true},
      {30 * DateTimeOffset::TicksPerDay, "LFPG", false},
      {hour, "LFPO", false},
  };
  std::mutex lock;
  for (const auto& c : cases) {
    GuideData guide = SmallGuide();
    guide.Fetched = DateTimeOffset{Now.Ticks - c.AgeTicks, 0};
    // A guide saved with a null intro map has to come back with an empty map, not a null one.
    guide.Intros.Map.reset();
    cache_.Save(guide, lock);
    const auto loaded = cache_.Load("Q90", c.Icao);
    EXPECT_EQ(loaded.has_value(), c.Used) << c.Icao;
    if (loaded) {
      EXPECT_TRUE(loaded->Intros.Map && loaded->Intros.Map->empty());
    }
  }
  // A guide refused for its age or airport is a normal miss, so nothing is logged.
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(GuideCacheTest, UnreadableFilesGiveNothing) {
  // A JSON null, a missing format and a different format number are passed over in silence.
  // Cut-off JSON and a format of the wrong type also give a warning.
  const struct {
    std::string Text;
    bool Warned;
  } cases[] = {{"null", false},
               {R"({"cityId":"Q7","icao":"LFPG","fetched":"2026-12-13T00:00:00+00:00"})", false},
               {R"({"format":2,"icao":"LFPG","fetched":"2026-12-13T00:00:00+00:00"})", false},
               {R"({"format":1,"icao":"LFPG",)", true},
               {R"({"format":"x"})", true}};
  for (const auto& c : cases) {
    // Each case has its own log and cache, so a warning from one case cannot satisfy the check of
    // another.
    test::CapturedLog log;
    GuideCache cache(folder_, log.MakeLogger(), clock_);
    WriteFile("Q7.json", c.Text);
    EXPECT_EQ(cache.Load("Q7", "LFPG"), std::nullopt) << c.Text;
    EXPECT_EQ(log.Contains("Guide for Q7 unreadable, fetching it again: "), c.Warned) << c.Text;
  }
  EXPECT_EQ(cache_.Load("Q8", "LFPG"), std::nullopt);
}

TEST_F(GuideCacheTest, ConcurrentSavesLeaveOneWholeGuide) {
  std::mutex lock;
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      GuideData guide = SmallGuide();
      for (int i = 0; i < 20; ++i) {
        // The threads write texts of 1000, 2000, 3000 and 4000 letters, so files mixed from two
        // saves would differ in length and hardly parse.
        guide.Overview = {std::string(1000 * (t + 1), 'x')};
        cache_.Save(guide, lock);
      }
    });
  }
  for (auto& saver : savers) saver.join();
  // Which thread saved last is open; the file only has to hold one complete guide. The save that
  // follows shows that the cache still works after the contention.
  ASSERT_TRUE(cache_.Load("Q90", "LFPG"));
  GuideData last = SmallGuide();
  last.Overview = {"last"};
  cache_.Save(last, lock);
  EXPECT_EQ(cache_.Load("Q90", "LFPG")->Overview, last.Overview);
  for (const auto& entry : log_.Entries()) EXPECT_LT(entry.Level, LogLevel::Warning) << entry;
}

}  // namespace
}  // namespace aislewing::destination
