/*
 * Checks how GuideBodies::Build turns a city's guide into the body for one language: which parts
 * and entries appear, where a text comes from, and which photos and names are shown. The fixture
 * holds a guide, a city, photo numbers and a set of cached files; a test changes these members and
 * calls Build again, which reads their current state. Besides the body, the result can name in
 * WikiToFetch one language whose intros are still needed. In the intro map a title that is absent
 * has not been fetched yet, while an empty text means that there is no intro.
 */
#include "destination/GuideBodies.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "common/JsonBind.hpp"
#include "common/Shared.hpp"

namespace aislewing::destination {
namespace {

using Labels = OrderedMap<std::string, std::string>;

// Both addresses are derived from the file name, so an expected credit can be written down from
// the name alone.
pois::PhotoRecord PhotoOf(const std::string& file) {
  return pois::PhotoRecord{file, "https://files.test/" + file, 800, 600, "Ann", "CC BY 4.0",
                           "https://commons.test/File:" + file};
}

GuideItem Item(std::string key, std::string kind, std::string name) {
  GuideItem item;
  item.Key = std::move(key);
  item.Kind = std::move(kind);
  item.Name = std::move(name);
  return item;
}

/// A guide of Berlin with an airport text, a sight with its own text, a hotel described by its
/// English intro, a restaurant part with only an empty group, and a country place with titles
/// in German and English; the service's photo numbers and downloaded files beside it.
class GuideBodiesTest : public ::testing::Test {
 protected:
  GuideBodiesTest() {
    city_.Id = "Q64";
    city_.Type = "city";
    // The two names differ on purpose, so a test can tell which label was chosen.
    city_.Names = MakeShared(pois::PoiTexts{{"en", "Berlin"}, {"de", "Berlin (de)"}});

    guide_.CityId = "Q64";
    guide_.Icao = "EDDB";
    guide_.Article = "Berlin";
    guide_.Overview = {"Berlin is big.", "It is old."};
    // The first section has no heading and the second has one, which covers both the null and the
    // text form of "heading" in the JSON.
    guide_.Airport = GuideTextPart{
        "Berlin Brandenburg Airport",
        {GuideTextSection{std::nullopt, {GuideBlock{"p", "Take the train."}}},
         GuideTextSection{"By bus", {GuideBlock{"li", "BER1"}}}}};
    guide_.AirportPhoto = PhotoOf("A.jpg");
    guide_.CountryIso = "DE";
    guide_.RegionNames = Labels{{"en", "Berlin state"}, {"de", "Land Berlin"}};

    // Has both its own text and an English title. Its own text wins, so the entry names its
    // article and has no text credit.
    GuideItem sight = Item("sights/0", "sight", "Museum Island");
    sight.Names = Labels{{"en", "Museum Island"}, {"de", "Museumsinsel"}};
    sight.Text = "Five museums.";
    sight.Article = "Berlin/Mitte";
    sight.Titles = Labels{{"en", "Museum Island"}};
    sight.Photo = PhotoOf("S.jpg");
    // Has neither a text nor titles, so its text stays null and no intro is wanted for it. The
    // angle brackets in the name show that relaxed JSON escaping leaves them as they are.
    GuideItem tour = Item("sights/1", "tour", "Boat <tour>");
    tour.Alt = "Spree cruise";
    tour.Price = "€20";
    tour.Article = "Berlin";
    // The empty group in the middle must vanish from the body while its two neighbours keep their
    // order.
    guide_.Sights = {GuideGroup{"sights", std::nullopt, {sight}},
                     GuideGroup{"views", std::nullopt, {}},
                     GuideGroup{"tours", std::nullopt, {tour}}};

    GuideItem hotel = Item("hotels/0", "hotel", "Adlon");
    hotel.Area = "Mitte";
    hotel.CheckIn = "15:00";
    hotel.CheckOut = "12:00";
    hotel.Article = "Berlin/Mitte";
    // German is listed first, yet a hotel's intro is looked up by the English title, "Hotel
    // Adlon".
    hotel.Titles = Labels{{"de", "Hotel Adlon (de)"}, {"en", "Hotel Adlon"}};
    guide_.Hotels = {GuideGroup{"h:luxury", "Luxury", {hotel}}};
    guide_.Restaurants = {GuideGroup{"budget", std::nullopt, {}}};

    // A country place can use intros in the reader's language, so it carries titles in both
    // languages. It has no article, which leaves the part's article list empty.
    GuideItem palace = Item("country/Q1", "castle", "Sanssouci");
    palace.Names = Labels{{"de", "Schloss Sanssouci"}, {"en", "Sanssouci"}};
    palace.Titles = Labels{{"de", "Schloss Sanssouci"}, {"en", "Sanssouci"}};
    palace.Photo = PhotoOf("C.jpg");
    guide_.Country = {GuideGroup{"sights", std::nullopt, {palace}}};

    // The map is held by a shared pointer and has to be created before the entries below are
    // written through it. The outer key is the language and the inner key the article title.
    guide_.Intros.Map = std::make_shared<IntroMap>();
    (*guide_.Intros.Map)["en"]["Hotel Adlon"] = "A hotel.";
    (*guide_.Intros.Map)["en"]["Sanssouci"] = "A palace.";

    // Numbers are looked up by the entry's key, with "airport" for the airport part. C.jpg has
    // number 2 but is not among the cached files, so at first the palace shows no photo.
    numbers_ = {{"airport", 0}, {"sights/0", 1}, {"country/Q1", 2}};
    cached_ = {"A.jpg", "S.jpg"};
  }

  GuideBodyResult Build(std::string_view language = "en") {
    GuideBodyInput input;
    // An arbitrary number that has to reappear unchanged in the JSON.
    input.Version = 41;
    // The input holds pointers to the fixture's members, not copies, so a change made between two
    // calls takes effect in the next body.
    input.Data = &guide_;
    input.City = &city_;
    input.PhotoNumbers = &numbers_;
    input.IsCached = [this](const pois::PhotoRecord& photo) {
      return cached_.count(photo.File) != 0;
    };
    input.Language = language;
    return GuideBodies::Build(input);
  }

  /// The body as GET /api/guide writes it.
  static std::string Json(const GuideBody& body) {
    return ToJson(body, JsonWriteOptions{JsonEscaping::Relaxed, false});
  }

  /// The first entry of the part with this id.
  static const GuideEntryBody& EntryOf(const GuideBody& body, const std::string& part) {
    // The result refers into the given body: callers copy the entry if they replace that body
    // later. A missing part or an empty group throws, which fails the test with an exception
    // rather than reading past the end.
    for (const auto& each : body.Parts) {
      if (each.Id == part) return each.Groups.at(0).Entries.at(0);
    }
    throw std::out_of_range(part);
  }

  pois::Poi city_;
  GuideData guide_;
  OrderedMap<std::string, std::int32_t> numbers_;
  std::set<std::string> cached_;
};

// For example, "hours" gives hours, address, directions, checkIn and checkOut, each followed by a
// comma because another member comes after them; "alt" gives all eight. The order of the names is
// the order in the JSON.
std::string NullDetails(const std::string& from) {
  // The detail members from `from` to "checkOut", written null for a listing without them.
  const std::string names[] = {"alt",  "area",    "price",    "hours",
                               "address", "directions", "checkIn", "checkOut"};
  std::string out;
  bool on = false;
  for (const auto& name : names) {
    on = on || name == from;
    if (on) out += "\"" + name + "\":null,";
  }
  return out;
}

TEST_F(GuideBodiesTest, WritesTheGoldenBodyInPartOrder) {
  const auto result = Build();
  ASSERT_TRUE(result.Body);
  // Both English intros that this guide needs are in the map, so nothing is left to fetch.
  EXPECT_FALSE(result.WikiToFetch);

  // Left open after the licence: each use adds its own source address and the closing brace.
  const std::string credit = R"({"author":"Ann","licence":"CC BY 4.0",)";
  const std::string airport =
      R"({"id":"airport","articles":["Berlin Brandenburg Airport"],"text":[)"
      R"({"heading":null,"blocks":[{"kind":"p","text":"Take the train."}]},)"
      R"({"heading":"By bus","blocks":[{"kind":"li","text":"BER1"}]}],"groups":[],"photo":0,)"
      R"("photoCredit":)" + credit + R"("sourceUrl":"https://commons.test/File:A.jpg"}})";
  // The part lists the articles of all its entries, each once. The tour adds "Berlin" here
  // although its own entry says null, because an entry names an article only beside a text taken
  // from it.
  const std::string sights =
      R"({"id":"sights","articles":["Berlin/Mitte","Berlin"],"text":null,"groups":[)"
      R"({"id":"sights","label":null,"entries":[{"key":"sights/0","kind":"sight",)"
      R"("name":"Museum Island",)" + NullDetails("alt") +
      R"("text":"Five museums.","textCredit":null,"article":"Berlin/Mitte","photo":1,)"
      R"("photoCredit":)" + credit + R"("sourceUrl":"https://commons.test/File:S.jpg"}}]},)"
      R"({"id":"tours","label":null,"entries":[{"key":"sights/1","kind":"tour",)"
      R"("name":"Boat <tour>","alt":"Spree cruise","area":null,"price":"€20",)" +
      NullDetails("hours") +
      R"("text":null,"textCredit":null,"article":null,"photo":null,"photoCredit":null}]}],)"
      R"("photo":null,"photoCredit":null})";
  // The text is a Wikipedia intro, so the entry has a text credit instead of an article, while the
  // part still lists "Berlin/Mitte".
  const std::string hotels =
      R"({"id":"hotels","articles":["Berlin/Mitte"],"text":null,"groups":[)"
      R"({"id":"h:luxury","label":"Luxury","entries":[{"key":"hotels/0","kind":"hotel",)"
      R"("name":"Adlon","alt":null,"area":"Mitte","price":null,"hours":null,"address":null,)"
      R"("directions":null,"checkIn":"15:00","checkOut":"12:00","text":"A hotel.",)"
      R"("textCredit":"Text from the Wikipedia article “Hotel Adlon”, CC BY-SA 4.0",)"
      R"("article":null,"photo":null,"photoCredit":null}]}],"photo":null,"photoCredit":null})";
  const std::string country =
      R"({"id":"country","articles":[],"text":null,"groups":[)"
      R"({"id":"sights","label":null,"entries":[{"key":"country/Q1","kind":"castle",)"
      R"("name":"Sanssouci",)" + NullDetails("alt") +
      R"("text":"A palace.","textCredit":"Text from the Wikipedia article “Sanssouci”, )"
      R"(CC BY-SA 4.0","article":null,"photo":null,"photoCredit":null}]}],)"
      R"("photo":null,"photoCredit":null})";
  // Airport, sights, hotels and country follow in this order. The restaurants, whose single group
  // is empty, leave no trace.
  EXPECT_EQ(Json(*result.Body),
            R"({"version":41,"cityId":"Q64","city":"Berlin","country":"DE",)"
            R"("region":"Berlin state","overview":["Berlin is big.","It is old."],)"
            R"("article":"Berlin","parts":[)" + airport + "," + sights + "," + hotels + "," +
                country +
                R"(],"attribution":["Text: Wikivoyage contributors, CC BY-SA 4.0; each part )"
                R"(names its article","Places: Wikidata, CC0 1.0","Photos: Wikimedia Commons; )"
                R"(each photo names its author and licence"]})");
}

TEST_F(GuideBodiesTest, NoBodyWithoutGuideArticleOrCity) {
  // One thing is missing at each step: first the city, then the guide, and last the article name
  // alone, with the rest of the guide still in place.
  GuideBodyInput input;
  input.Data = &guide_;
  EXPECT_FALSE(GuideBodies::Build(input).Body) << "no city";
  input.City = &city_;
  input.Data = nullptr;
  EXPECT_FALSE(GuideBodies::Build(input).Body) << "no guide";
  guide_.Article.reset();
  input.Data = &guide_;
  EXPECT_FALSE(GuideBodies::Build(input).Body) << "no article";
}

TEST_F(GuideBodiesTest, PartsWithoutContentAreLeftOut) {
  // The airport's photo stays set, numbered and cached, so this also shows that a photo without a
  // text makes no airport part.
  guide_.Airport.reset();
  guide_.Sights = {GuideGroup{"sights", std::nullopt, {}}};
  guide_.Hotels.clear();
  guide_.Country.clear();
  guide_.CountryIso.reset();
  guide_.RegionNames.reset();
  const auto body = Build().Body;
  // A guide without parts still gives a body, with its overview and all three credit lines.
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->Parts.empty());
  EXPECT_FALSE(body->Country);
  EXPECT_FALSE(body->Region);
  EXPECT_EQ(body->Attribution.size(), 3u);
}

TEST_F(GuideBodiesTest, PhotosAppearOnceTheirFilesAreCached) {
  // The airport's photo not downloaded yet: the part keeps its text without a photo.
  cached_.clear();
  auto body = *Build().Body;
  EXPECT_FALSE(body.Parts[0].Photo);
  EXPECT_FALSE(body.Parts[0].PhotoCredit);
  EXPECT_FALSE(EntryOf(body, "sights").Photo);

  // With C.jpg cached as well, the palace gets its number 2. The numbers themselves have not
  // changed; they only became visible.
  cached_ = {"A.jpg", "S.jpg", "C.jpg"};
  body = *Build().Body;
  EXPECT_EQ(body.Parts[0].Photo, 0);
  // Refers into body, so it may be used only until body is assigned again below.
  const auto& palace = EntryOf(body, "country");
  EXPECT_EQ(palace.Photo, 2);
  EXPECT_EQ(palace.PhotoCredit,
            (pois::PhotoCredit{"Ann", "CC BY 4.0", "https://commons.test/File:C.jpg"}));

  // A cached photo without a number (its wish took none) stays unnumbered.
  numbers_ = {{"airport", 0}};
  body = *Build().Body;
  EXPECT_FALSE(EntryOf(body, "country").Photo);
  EXPECT_FALSE(EntryOf(body, "country").PhotoCredit);
}

TEST_F(GuideBodiesTest, EntryTextIsOwnTextElseAnEnglishIntroElseNothing) {
  const auto english = [](GuideItem& item) {
    item.Titles = Labels{{"en", "Title"}};
  };
  // Each case changes a fresh hotel and lists the expected text, credit, article and language to
  // fetch. An article is expected only with the hotel's own text, a credit only with an intro.
  const struct {
    std::string Case;
    std::function<void(GuideItem&)> Set;
    std::optional<std::string> Text;
    std::optional<std::string> Credit;
    std::optional<std::string> Article;
    std::optional<std::string> Fetch;
  } cases[] = {
      {"own text",
       [&](GuideItem& item) {
         english(item);
         item.Text = "Own.";
       },
       "Own.", std::nullopt, "Berlin/Mitte", std::nullopt},
      {"empty own text falls to the intro",
       [&](GuideItem& item) {
         english(item);
         item.Text = "";
       },
       "Intro.", "Text from the Wikipedia article \u201CTitle\u201D, CC BY-SA 4.0", std::nullopt,
       std::nullopt},
      {"no text, no title", [](GuideItem&) {}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"the encyclopedia has no intro",
       [](GuideItem& item) { item.Titles = Labels{{"en", "Empty"}}; }, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"an intro not fetched yet",
       [](GuideItem& item) { item.Titles = Labels{{"en", "Unknown"}}; }, std::nullopt,
       std::nullopt, std::nullopt, "en"},
      {"only English counts outside the country",
       [](GuideItem& item) { item.Titles = Labels{{"de", "Titel"}}; }, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  // The palace would ask for its German intro and so hide what the hotel alone puts into
  // WikiToFetch.
  guide_.Country.clear();
  (*guide_.Intros.Map)["en"]["Title"] = "Intro.";
  (*guide_.Intros.Map)["en"]["Empty"] = "";
  (*guide_.Intros.Map)["de"]["Titel"] = "Einleitung.";
  // Built for a German reader, so the cases also show that a hotel keeps to English: the German
  // intro for "Titel" is in the map and still not used.
  for (const auto& c : cases) {
    GuideItem hotel = Item("hotels/0", "hotel", "Adlon");
    hotel.Article = "Berlin/Mitte";
    c.Set(hotel);
    guide_.Hotels = {GuideGroup{"all", std::nullopt, {hotel}}};
    const auto result = Build("de");
    const auto& entry = EntryOf(*result.Body, "hotels");
    EXPECT_EQ(entry.Text, c.Text) << c.Case;
    EXPECT_EQ(entry.TextCredit, c.Credit) << c.Case;
    EXPECT_EQ(entry.Article, c.Article) << c.Case;
    EXPECT_EQ(result.WikiToFetch, c.Fetch) << c.Case;
  }
}

TEST_F(GuideBodiesTest, GermanSeatReadsEnglishIntroUntilTheGermanOnesArrive) {
  auto result = Build("de");
  EXPECT_EQ(result.WikiToFetch, "de");
  // A copy, because result is replaced further down while this variable lives on.
  auto palace = EntryOf(*result.Body, "country");
  EXPECT_EQ(palace.Name, "Schloss Sanssouci");
  EXPECT_EQ(palace.Text, "A palace.");
  EXPECT_EQ(palace.TextCredit, "Text from the Wikipedia article “Sanssouci”, CC BY-SA 4.0");
  // The hotel is no country place: its English intro is all it looks for.
  EXPECT_EQ(EntryOf(*result.Body, "hotels").Text, "A hotel.");

  (*guide_.Intros.Map)["de"]["Schloss Sanssouci"] = "Ein Schloss.";
  // A regional language finds the intros stored under "de", so nothing has to be fetched for
  // "de-AT".
  result = Build("de-AT");
  EXPECT_FALSE(result.WikiToFetch);
  palace = EntryOf(*result.Body, "country");
  EXPECT_EQ(palace.Text, "Ein Schloss.");
  EXPECT_EQ(palace.TextCredit,
            "Text from the Wikipedia article “Schloss Sanssouci”, CC BY-SA 4.0");

  // The German encyclopedia has no intro for it: the English one, and nothing more to fetch.
  (*guide_.Intros.Map)["de"]["Schloss Sanssouci"] = "";
  result = Build("de");
  // An empty German intro counts as an answer. Were it treated like a missing one, each new body
  // would ask for German again.
  EXPECT_FALSE(result.WikiToFetch);
  EXPECT_EQ(EntryOf(*result.Body, "country").Text, "A palace.");

  // No intros at all: one fetch per body, the first wiki missed (the hotel's English one); the
  // next body after it asks for German.
  guide_.Intros.Map.reset();
  result = Build("de");
  EXPECT_EQ(result.WikiToFetch, "en");
  EXPECT_FALSE(EntryOf(*result.Body, "country").Text);
  // With the hotel's intro present, the palace is the first entry that lacks one, and its German
  // title is looked for before the English one.
  guide_.Intros.Map = std::make_shared<IntroMap>();
  (*guide_.Intros.Map)["en"]["Hotel Adlon"] = "A hotel.";
  EXPECT_EQ(Build("de").WikiToFetch, "de");
}

TEST_F(GuideBodiesTest, NamesFollowTheLanguageThenMulThenEnglish) {
  // The order is the language itself, "mul", English, then the first label listed: "Baviera" wins
  // because "it" stands before "de". An empty label is passed over, and without any label the
  // region is null.
  const struct {
    std::string Language;
    std::optional<Labels> Region;
    std::optional<std::string> Expected;
  } cases[] = {
      {"de", Labels{{"en", "Bavaria"}, {"mul", "Bayern (mul)"}, {"de", "Bayern"}}, "Bayern"},
      {"fr", Labels{{"en", "Bavaria"}, {"mul", "Bayern (mul)"}, {"de", "Bayern"}}, "Bayern (mul)"},
      {"fr", Labels{{"de", "Bayern"}, {"en", "Bavaria"}}, "Bavaria"},
      {"fr", Labels{{"it", "Baviera"}, {"de", "Bayern"}}, "Baviera"},
      {"fr", Labels{{"fr", ""}, {"en", "Bavaria"}}, "Bavaria"},
      {"fr", Labels{}, std::nullopt},
      {"fr", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    guide_.RegionNames = c.Region;
    EXPECT_EQ(Build(c.Language).Body->Region, c.Expected) << c.Language;
  }

  // The city's names follow the same order as the region's: French has no label here and gets the
  // "mul" one.
  city_.Names =
      MakeShared(pois::PoiTexts{{"en", "Berlin"}, {"mul", "Berlin (mul)"}, {"de", "Berlin (de)"}});
  EXPECT_EQ(Build("de").Body->City, "Berlin (de)");
  EXPECT_EQ(Build("fr").Body->City, "Berlin (mul)");
  // An entry's name: its labels in the same order, else the single name the guide holds.
  EXPECT_EQ(EntryOf(*Build("de").Body, "sights").Name, "Museumsinsel");
  EXPECT_EQ(EntryOf(*Build("de").Body, "hotels").Name, "Adlon");
}

}  // namespace
}  // namespace aislewing::destination
