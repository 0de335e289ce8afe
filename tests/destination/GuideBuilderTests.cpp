/*
 * Checks the steps of GuideBuilder that make guide content from parsed wiki articles and lists of
 * places: shortening the overview and the airport text, sorting listings into sights, tours and
 * groups, and choosing country places, nearby articles and photos. Each test passes small inputs
 * to static functions and compares the result, so the tests share no state. Articles are written
 * as wikitext and go through Wikitext::Parse, which means that a change in the parser can show up
 * here too. Expected values often sit right at a limit.
 */
#include "destination/GuideBuilder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/Text.hpp"
#include "destination/Wikitext.hpp"

namespace aislewing::destination {
namespace {

std::string Letters(std::size_t count, char letter = 'x') {
  return std::string(count, letter);
}

// `count` characters of words, with no sentence end.
std::string Words(std::size_t count) {
  std::string text;
  while (text.size() < count) text += "word ";
  text.resize(count);
  // A space at the end could be trimmed by the parser and make the text one character shorter than
  // asked. For a count of 10, "word word " becomes "word wordw". The count must be above zero,
  // since back() needs a character.
  if (text.back() == ' ') text.back() = 'w';
  return text;
}

// The default for the district stands in this declaration alone; C++ does not allow the definition
// below to repeat it.
std::shared_ptr<const GuideArticle> Shared(std::string title, std::string text,
                                           std::optional<std::string> district = std::nullopt);

GuideArticle Article(std::string title, std::string text,
                     std::optional<std::string> district = std::nullopt) {
  return GuideArticle{std::move(title), std::move(district), Wikitext::Parse(text)};
}

std::shared_ptr<const GuideArticle> Shared(std::string title, std::string text,
                                           std::optional<std::string> district) {
  return std::make_shared<const GuideArticle>(
      Article(std::move(title), std::move(text), std::move(district)));
}

// Joins key and name, so one comparison covers the order, the numbering in the keys and the choice
// of items.
std::vector<std::string> Names(const std::vector<GuideItem>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.Key + "=" + item.Name);
  return names;
}

TEST(GuideBuilder, OverviewTakesAbout800Characters) {
  // Sentence ends at 700 and 900 of a 1200-character paragraph.
  const std::string ends = Letters(700) + ". B" + Letters(197) + ". C" + Letters(297);
  ASSERT_EQ(ends.size(), 1200u);
  const std::string words = Words(1200);
  // The first text is cut after its second full stop, at 901 characters; the one without a
  // sentence end is cut at 1000 and gets an ellipsis. A paragraph that would go too far is
  // dropped, as in 500 + 250 + 100. Lists and listings do not count, and in the last case 39
  // characters are too few while 40 are enough.
  const struct {
    std::string Text;
    std::vector<std::size_t> Lengths;
    bool Ellipsis;
  } cases[] = {
      {ends, {901}, false},
      {words, {1000}, true},
      {Letters(760) + "\n\n" + Letters(100), {760}, false},
      {Letters(500) + "\n\n" + Letters(250) + "\n\n" + Letters(100), {500, 250}, false},
      {Letters(700) + "\n\n" + Words(400), {700}, false},
      {"short\n\n* " + Letters(50) + "\n\n{{see|name=" + Letters(50) + "}}", {}, false},
      {"short\n== Understand ==\n" + Letters(39) + "\n\n" + Letters(40) +
           "\n=== History ===\n" + Letters(41),
       {40, 41}, false},
  };
  for (const auto& c : cases) {
    const auto overview = GuideBuilder::Overview(Wikitext::Parse(c.Text));
    std::vector<std::size_t> lengths;
    // Counted in UTF-16 units because the ellipsis is one unit there but three bytes in UTF-8;
    // size() would give 1002 for the cut text.
    for (const auto& paragraph : overview) lengths.push_back(Text::Utf16Length(paragraph));
    EXPECT_EQ(lengths, c.Lengths) << c.Text.substr(0, 40);
    EXPECT_EQ(!overview.empty() && overview.back().ends_with("…"), c.Ellipsis);
  }
}

TEST(GuideBuilder, AirportTextKeepsItsBudget) {
  const std::string k = Letters(1000);
  const auto city = Article("City", "== Get in ==\n=== By plane ===\nFly in.\n");
  const auto noPlane = Article("City", "== Get in ==\nBy road.\n");
  // Writes a result as the article's name and one bracket per section, holding its heading or "-"
  // and the length of each block: "Port:[- 5][Train 1000 1000]".
  const auto shape = [](const std::optional<GuideTextPart>& part) {
    if (!part) return std::string("null");
    std::string out = part->Article + ":";
    for (const auto& section : part->Sections) {
      out += "[" + section.Heading.value_or("-");
      for (const auto& block : section.Blocks) out += " " + std::to_string(block.Text.size());
      out += "]";
    }
    return out;
  };
  // The airport's article is used if it has a section on ground transport, otherwise the city's
  // "By plane" text, otherwise nothing. Two blocks of 1000 characters fit and a third does not.
  // The text ends there: even the single character under "Bus" is left out. An empty section is
  // dropped, and the text under "Night" joins "Train".
  const struct {
    std::optional<GuideArticle> Airport;
    const GuideArticle* City;
    std::string Shape;
  } cases[] = {
      {std::nullopt, &city, "City:[- 7]"},
      {Article("Port", "== Terminals ==\nx\n"), &city, "City:[- 7]"},
      {Article("Port", "== Ground transport ==\nx\n"), &noPlane, "Port:[- 1]"},
      {std::nullopt, &noPlane, "null"},
      {Article("Port", "== Ground Transportation ==\n" + k + "\n\n" + k + "\n\n" + k +
                           "\n=== Bus ===\nx\n"),
       &city, "Port:[- 1000 1000]"},
      {Article("Port", "== Ground transport ==\nshort\n=== Empty ===\n=== Train ===\n" + k +
                           "\n\n" + k + "\n\n" + k + "\n=== Bus ===\nx\n"),
       &city, "Port:[- 5][Train 1000 1000]"},
      {Article("Port", "== Ground transport ==\nshort\n=== Train ===\n" + k + "\n==== Night ====\n" +
                           k + "\n=== Taxi ===\n" + k + "\n=== Bus ===\nx\n"),
       &city, "Port:[- 5][Train 1000 1000]"},
  };
  for (const auto& c : cases) {
    // Turns the optional article into a pointer that is null when there is none.
    EXPECT_EQ(shape(GuideBuilder::AirportText(c.Airport ? &*c.Airport : nullptr, *c.City)),
              c.Shape);
  }
}

TEST(GuideBuilder, ListingsBecomeSightsToursAndGroups) {
  const std::vector<std::shared_ptr<const GuideArticle>> articles{
      Shared("City",
              "== See ==\n{{see|name=Museum|wikidata=Q1}}\n{{see|name=Park}}\n{{do|name=Walk}}\n"
              "=== Old town ===\n{{see|name=Castle|wikidata=Q2|image=File:c.jpg|wikipedia=Castle}}\n"
              "== Do ==\n{{do|name=Boat cruise}}\n{{do|name=Bike}}\n=== Tours ===\n"
              "{{do|name=Walking}}\n"
              "== Sleep ==\n{{sleep|name=All-in}}\n=== Budget ===\n{{sleep|name=Far|lat=1|long=1}}\n"
              "{{sleep|name=Near|lat=0.5|long=0.5}}\n{{sleep|name=Nowhere}}\n"
              "=== Cheap and cheerful ===\n{{sleep|name=Hostel}}\n== Eat ==\n{{sleep|name=Bed}}\n"),
      Shared("City/North", "== See ==\n{{see|name=Other|wikidata=Q1}}\n{{see|name=PARK}}\n"
                            "{{see|name=Tower|address=Main St}}\n",
              "North"),
  };
  const auto found = GuideBuilder::Listings(articles);
  // Asserted, not just expected, because the lines below use fixed positions up to 15.
  ASSERT_EQ(found.size(), 16u);
  // "Walk" is a do listing placed under See: the section and the listing's own type are kept
  // apart, and both matter for the sorting later.
  EXPECT_EQ(found[2].Section, "see");
  EXPECT_EQ(found[2].Listing.Type, "do");
  EXPECT_EQ(found[3].Heading, "Old town");
  EXPECT_EQ(found[15].Order, 15);
  // "Other" repeats Museum's item Q1, and "PARK" equals "Park" apart from case, so 16 listings
  // become 14.
  EXPECT_EQ(GuideBuilder::Distinct(found).size(), 14u);

  // Gives Castle 50 and Museum 10, so Castle comes first although it is listed later. Park and
  // Tower have no entry and follow in listing order.
  const GuideBuilder::Fame fame{{"Q2", ItemFame{50, "c2.jpg"}}, {"Q1", ItemFame{10, "c.jpg"}}};
  const auto sights = GuideBuilder::Sights(found, fame);
  EXPECT_EQ(Names(sights), (std::vector<std::string>{"sights/0=Castle", "sights/1=Museum",
                                                     "sights/2=Park", "sights/3=Tower"}));
  // The listing's own image comes before the one from the fame table; Museum has no image of its
  // own and gets just the latter.
  EXPECT_EQ(sights[0].Files, (std::vector<std::string>{"c.jpg", "c2.jpg"}));
  EXPECT_EQ(sights[0].Titles->size(), 1u);
  EXPECT_EQ(sights[0].Area, std::nullopt);
  EXPECT_EQ(sights[1].Files, (std::vector<std::string>{"c.jpg"}));
  EXPECT_EQ(sights[3].Area, "North");
  EXPECT_EQ(sights[3].Article, "City/North");
  // "Bike" is missing since neither its name nor its heading speaks of a tour. "Walk", which stood
  // under See, comes after the listings from Do.
  EXPECT_EQ(Names(GuideBuilder::Tours(found, fame)),
            (std::vector<std::string>{"tours/0=Boat cruise", "tours/1=Walking", "tours/2=Walk"}));

  // Items are sorted by distance from the given point at 0, 0: Near, then Far, and Nowhere last
  // because it has no coordinates. "All-in" stands under no heading and is left out as soon as
  // there are named groups.
  const auto hotels = GuideBuilder::Groups(found, "sleep", "hotel", 0, 0, fame);
  ASSERT_EQ(hotels.size(), 2u);
  EXPECT_EQ(hotels[0].Id, "budget");
  EXPECT_EQ(hotels[0].Label, std::nullopt);
  EXPECT_EQ(Names(hotels[0].Items), (std::vector<std::string>{"sleep/budget/0=Near",
                                                              "sleep/budget/1=Far",
                                                              "sleep/budget/2=Nowhere"}));
  // A heading that is not a known group gets an id with "h:" and its lower-case text, and keeps
  // the original wording as its label.
  EXPECT_EQ(hotels[1].Id, "h:cheap and cheerful");
  EXPECT_EQ(hotels[1].Label, "Cheap and cheerful");
  EXPECT_EQ(hotels[1].Items[0].Kind, "hotel");
  // When no listing stands under a heading, they form a group "all" instead of being dropped.
  const auto onlyAll = GuideBuilder::Listings({Shared("C", "== Eat ==\n{{eat|name=A}}\n")});
  const auto eat = GuideBuilder::Groups(onlyAll, "eat", "restaurant", 0, 0, fame);
  ASSERT_EQ(eat.size(), 1u);
  EXPECT_EQ(eat[0].Items[0].Key, "eat/all/0");
}

TEST(GuideBuilder, CountryPlacesSplitIntoSightsAndViews) {
  const double km = 1 / 111.195;  // degrees of latitude per km
  // All places lie due north of the start, so the factor of km is the distance. Q1 is too near at
  // 25 km, Q8 too far for 4500 km, Q9 has no usable latitude and the sea belongs to neither group.
  const std::vector<pois::PoiCandidate> candidates{
      {"Q1", "castle", 25 * km, 0, 100},   {"Q2", "sea", 100 * km, 0, 100},
      {"Q3", "castle", 100 * km, 0, 5},    {"Q4", "museum", 200 * km, 0, 9},
      {"Q3", "castle", 300 * km, 0, 99},   {"Q5", "volcano", 100 * km, 0, 1},
      {"Q6", "mountain", 100 * km, 0, 3},  {"Q7", "lake", 100 * km, 0, 2},
      {"Q8", "castle", 5000 * km, 0, 50},  {"Q9", "castle", NAN, 0, 50},
  };
  const auto groups = GuideBuilder::Country(candidates, 0, 0, 4500);
  ASSERT_EQ(groups.size(), 2u);
  // The last number decides the order: Q4 with 9 comes before Q3 with 5. The second Q3 is ignored;
  // with its 99 it would have come first.
  EXPECT_EQ(Names(groups[0].Items),
            (std::vector<std::string>{"country/sights/0=Q4", "country/sights/1=Q3"}));
  EXPECT_EQ(Names(groups[1].Items), (std::vector<std::string>{
                                        "country/views/0=Q6", "country/views/1=Q7",
                                        "country/views/2=Q5"}));
  EXPECT_EQ(groups[1].Items[0].Kind, "mountain");
  // Without a distance limit Q8 leads with 50. Q1 with 100 would beat it but is still too near.
  EXPECT_EQ(GuideBuilder::Country(candidates, 0, 0, std::numeric_limits<double>::infinity())[0]
                .Items[0]
                .Wikidata,
            "Q8");
  EXPECT_TRUE(GuideBuilder::Country({}, 0, 0, 4500).empty());
}

TEST(GuideBuilder, NearestSkipsUnusableCoordinates) {
  // C and G are not finite, E lies beyond 90 degrees of latitude and H has no entry. Of the four
  // left, the three nearest are returned, so A is dropped; B and F are equally far and keep their
  // input order.
  const GuideBuilder::Coordinates coordinates{
      {"A", {0, 3}}, {"B", {0, 1}}, {"C", {NAN, 0}}, {"D", {0, 2}},
      {"E", {95, 0}}, {"F", {0, 1}}, {"G", {0, INFINITY}}};
  EXPECT_EQ(GuideBuilder::Nearest({"A", "B", "C", "D", "E", "F", "G", "H"}, coordinates, 0, 0),
            (std::vector<std::string>{"B", "F", "D"}));
  EXPECT_EQ(GuideBuilder::ShortTitle("Paris/Montmartre"), "Montmartre");
  EXPECT_EQ(GuideBuilder::ShortTitle("Paris"), "Paris");
}

TEST(GuideBuilder, PhotoOrderStopsAtTwenty) {
  const auto group = [](std::string id, std::string prefix, int count) {
    GuideGroup g{std::move(id), std::nullopt, {}};
    for (int i = 0; i < count; ++i) {
      GuideItem item;
      item.Key = prefix + std::to_string(i);
      item.Files = std::vector<std::string>{item.Key + ".jpg"};
      g.Items.push_back(item);
    }
    return g;
  };
  GuideData guide;
  // Tours are put first on purpose: the photo order goes by the group's id, not by its position in
  // the guide.
  guide.Sights = {group("tours", "t", 3), group("sights", "s", 6)};
  guide.Country = {group("sights", "c", 5), group("views", "v", 3)};
  guide.Hotels = {group("budget", "h", 9)};
  guide.Restaurants = {group("all", "r", 9)};
  guide.AirportFiles = std::vector<std::string>{"port.jpg"};
  // One item with an empty file list and one with none at all. Both are skipped and take no place
  // among the twenty.
  guide.Sights[1].Items[1].Files = std::vector<std::string>{};
  guide.Sights[1].Items[2].Files.reset();
  const auto order = GuideBuilder::PhotoOrder(guide);
  std::vector<std::string> keys;
  for (const auto& [key, files] : order) keys.push_back(key);
  // The count is 4 sights, 5 country sights, 3 views, 3 tours, the airport and 4 hotels, which
  // makes 20. The other hotels and all restaurants are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"s0", "s3", "s4", "s5", "c0", "c1", "c2", "c3", "c4",
                                            "v0", "v1", "v2", "t0", "t1", "t2", "airport", "h0",
                                            "h1", "h2", "h3"}));
  EXPECT_EQ(order[15].second, (std::vector<std::string>{"port.jpg"}));
}

}  // namespace
}  // namespace aislewing::destination
