/*
 * Checks the data side of the points of interest: the one-degree grid that finds places near a
 * position, the rules for a place's reach and country, the order of languages tried for a name,
 * and how a place compares and survives a trip through JSON. Most tests build their input with
 * Place and then set the few fields the rule under test reads. Key packs a cell number on its own,
 * without asking the database, so the cell tests pin the packing as well as the choice of cells.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "pois/Poi.hpp"
#include "pois/PoiDatabase.hpp"
#include "pois/PoiLanguages.hpp"
#include "pois/PoiTypes.hpp"
#include "sim/Geo.hpp"

namespace aislewing::pois {
namespace {

// The column fills the upper 32 bits and the row the lower. The row passes through uint32 first
// because widening a negative int32 directly would copy its sign bit upwards: row -1 would
// overwrite the column with ones.
std::uint64_t Key(std::int32_t row, std::int32_t column) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(column)) << 32) |
         static_cast<std::uint32_t>(row);
}

Poi Place(std::string id, std::string type, double lat, double lon) {
  Poi poi;
  poi.Id = std::move(id);
  poi.Type = std::move(type);
  poi.Lat = lat;
  poi.Lon = lon;
  return poi;
}

// Cells come from rounding down, not towards zero: longitude -2.5 lies in column -3 and latitude
// -0.5 in row -1. Huge values and NaN need their own handling, since C++ leaves the conversion of
// a double that doesn't fit an integer undefined.
TEST(PoiDatabase, CellKeysSaturateAndNaNGivesZero) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr auto Max = std::numeric_limits<std::int32_t>::max();
  constexpr auto Min = std::numeric_limits<std::int32_t>::min();
  struct Case {
    double Lat, Lon;
    std::uint64_t Key;
  };
  for (const Case& c :
       {Case{1.5, -2.5, Key(1, -3)}, Case{-0.5, 179.99, Key(-1, 179)}, Case{NaN, NaN, Key(0, 0)},
        Case{1e300, -1e300, Key(Max, Min)}, Case{-INFINITY, INFINITY, Key(Min, Max)}}) {
    EXPECT_EQ(PoiDatabase::CellKey(c.Lat, c.Lon), c.Key) << c.Lat << ", " << c.Lon;
  }
}

TEST(PoiDatabase, NearSearchesTheCellsAroundPolesAndTheDateLine) {
  // 50 km at 89.5°N: rows 88 and 89 (there is no row 90), 10 columns each side (cosine floored).
  std::vector<std::uint64_t> polar;
  // The vectors are compared element by element, so the order counts too: rows from south to north
  // and, within a row, columns from west to east.
  for (std::int32_t row : {88, 89}) {
    for (std::int32_t column = -10; column <= 10; ++column) polar.push_back(Key(row, column));
  }
  EXPECT_EQ(PoiDatabase::CellsNear(89.5, 0.3, 50), polar);

  // 1000 km there: every column once per row, rows 79 to 89.
  const auto wide = PoiDatabase::CellsNear(89.5, 0.3, 1000);
  EXPECT_EQ(wide.size(), 11u * 360u);
  // A set drops repeats, so equal sizes prove that the wrapped columns name no cell twice.
  EXPECT_EQ(std::set<std::uint64_t>(wide.begin(), wide.end()).size(), wide.size());
  EXPECT_EQ(wide.front(), Key(79, -180));

  // 100 km on the equator at 179.6°E: columns 178, 179 and -180.
  const auto dateLine = PoiDatabase::CellsNear(0, 179.6, 100);
  // Nine keys are three rows of three, so positions 3 to 5 are the middle row, 0. Column -180
  // follows 179 because the columns run eastwards across the date line rather than in numeric
  // order.
  const std::vector<std::uint64_t> row0(dateLine.begin() + 3, dateLine.begin() + 6);
  EXPECT_EQ(row0, (std::vector<std::uint64_t>{Key(0, 178), Key(0, 179), Key(0, -180)}));
  EXPECT_EQ(dateLine.size(), 9u);

  // Q1 is about 5.5 degrees from the polar search point, straight over the pole, or some 610 km.
  // Q2 lies in column -180, just across the date line, while Q3 in column 177 is one column
  // outside the second search.
  const PoiDatabase database({Place("Q1", "city", 85, 179.5), Place("Q2", "city", 0.5, -179.5),
                              Place("Q3", "city", 0.5, 177.5)});
  const auto polarFound = database.Near(89.5, 0.3, 1000);
  ASSERT_EQ(polarFound.size(), 1u) << "found once despite the wrap";
  EXPECT_EQ(polarFound[0]->Id, "Q1");
  const auto acrossFound = database.Near(0, 179.6, 100);
  ASSERT_EQ(acrossFound.size(), 1u);
  EXPECT_EQ(acrossFound[0]->Id, "Q2");
}

TEST(PoiDatabase, LaterDuplicatesWinTheIdWhileBothStayInTheGrid) {
  const PoiDatabase database({Place("Q1", "city", 10.2, 10.2), Place("Q1", "castle", 10.7, 10.7),
                              Place("Q2", "lake", 11, 11)});
  ASSERT_NE(database.Find("Q1"), nullptr);
  EXPECT_EQ(database.Find("Q1")->Type, "castle");
  EXPECT_EQ(database.Find("q1"), nullptr) << "ids compare case-sensitively";
  // Near returns whole cells without checking distances: Q2 is some 78 km away and is still found
  // with a radius of 1 km. Callers that need a true radius must measure it themselves.
  EXPECT_EQ(database.Near(10.5, 10.5, 1).size(), 3u) << "one cell each side";
  std::vector<std::string> visited;
  database.Near(10.5, 10.5, 200, [&](const Poi& poi) {
    visited.push_back(poi.Type);
    // Returning false ends the visit. The second place makes the size 2, so the lake, although
    // within the cells searched, isn't visited.
    return visited.size() < 2;
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"city", "castle"})) << "the visit stops early";
}

// An area counts as a circle and gives its radius, a length gives half of itself, and both have a
// floor of 15 km: 100 km² is a radius of 5.6 km, raised to 15. Zero facts count as absent, so the
// 200 km default applies; that default is no upper limit, as the 1000 km river reaches 500.
TEST(PoiTypes, ReachFollowsAreaThenLengthThenKind) {
  struct Case {
    const char* Name;
    std::optional<PoiFacts> Facts;
    bool Narrow;
    double ReachKm;
  };
  const Case cases[] = {
      {"small lake", PoiFacts{.AreaKm2 = 100}, false, 15},
      {"large lake", PoiFacts{.AreaKm2 = 10000}, false, std::sqrt(10000 / M_PI)},
      {"long river", PoiFacts{.LengthKm = 1000}, false, 500},
      {"short river", PoiFacts{.LengthKm = 20}, false, 15},
      {"area before length", PoiFacts{.AreaKm2 = 10000, .LengthKm = 1000}, false,
       std::sqrt(10000 / M_PI)},
      {"zero facts", PoiFacts{.AreaKm2 = 0, .LengthKm = 0}, false, 200},
      {"narrow sea", std::nullopt, true, 40},
      {"anything else", std::nullopt, false, 200},
  };
  for (const Case& c : cases) {
    Poi poi = Place("Q1", "sea", 0, 0);
    poi.Facts = c.Facts;
    poi.Narrow = c.Narrow;
    EXPECT_DOUBLE_EQ(PoiTypes::ReachKm(poi), c.ReachKm) << c.Name;
  }
  EXPECT_TRUE(PoiTypes::IsCity("capital"));
  EXPECT_FALSE(PoiTypes::IsCity("City"));
  EXPECT_TRUE(PoiTypes::IsCityOrAirport("airport"));
  EXPECT_TRUE(PoiTypes::IsExtendedFeature("mountain-range"));
  EXPECT_FALSE(PoiTypes::IsExtendedFeature("castle"));
}

TEST(PoiTypes, FeaturesTakeTheCountryOfACityWithin50Km) {
  Poi city = Place("Q1", "city", 50, 10);
  city.Country = "DE";
  // It lies about 45 km from the first sea, closer than the DE city at 49 km, so the sea would
  // stay without a country if this city took part.
  const Poi nearer = Place("Q2", "city", 50, 10.05);  // no country: not a candidate
  auto at = [](double km) { return sim::Geo::Destination(50, 10, 90, km); };
  Poi near = Place("Q3", "sea", at(49).Lat, at(49).Lon);
  Poi far = Place("Q4", "sea", at(51).Lat, at(51).Lon);
  far.Country = "NL";
  const Poi castle = Place("Q5", "castle", at(5).Lat, at(5).Lon);

  // The result keeps the order and number of the input, which lets the checks below go by
  // position. The second sea, 51 km out, keeps the country it came with.
  const auto result = PoiTypes::LocalCountries({near, city, far, nearer, castle});
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(result[0].Country, "DE");
  EXPECT_EQ(result[1], city);
  EXPECT_EQ(result[2].Country, "NL");
  EXPECT_EQ(result[3], nearer);
  EXPECT_EQ(result[4].Country, std::nullopt) << "only extended features take a country";
}

TEST(PoiLanguages, KeysGoFromTheSeatsLanguageToMulAndEnglish) {
  using Keys = std::vector<std::string>;
  struct Case {
    std::optional<std::string_view> Language;
    Keys Expected;
  };
  // Repeats are kept: a missing language is read as English and still gets the usual ending, so
  // "en" appears twice. In "-x" nothing stands before the dash, and the tag stays whole.
  const Case cases[] = {
      {"de-AT", {"de", "mul", "en"}},          {"zh-TW", {"zht", "zh", "mul", "en"}},
      {"ZH-Hant", {"zht", "zh", "mul", "en"}}, {std::nullopt, {"en", "mul", "en"}},
      {"EN-gb", {"en", "mul", "en"}},          {"-x", {"-x", "mul", "en"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PoiLanguages::Keys(c.Language), c.Expected) << c.Language.value_or("(none)");
  }
}

TEST(Poi, DisplayNameFallsBackToAnyNameThenTheId) {
  struct Case {
    PoiTexts Names;
    std::optional<std::string_view> Language;
    std::string Expected;
  };
  // An empty text counts as missing, so the Austrian seat passes over "de" and gets "Multi" before
  // English is tried. Japanese is none of the English seat's keys and is reached only as a last
  // resort before the id.
  const Case cases[] = {
      {{{"ja", "東京"}}, "en", "東京"},
      {{{"de", ""}, {"mul", "Multi"}, {"en", "English"}}, "de-AT", "Multi"},
      {{{"en", "Taipei"}, {"zh", "台北"}, {"zht", "臺北"}}, "zh-TW", "臺北"},
      {{{"en", "Taipei"}, {"zh", "台北"}, {"zht", "臺北"}}, "zh-CN", "台北"},
      {{}, "en", "Q42"},
  };
  for (const Case& c : cases) {
    Poi poi = Place("Q42", "city", 0, 0);
    poi.Names = MakeShared(c.Names);
    EXPECT_EQ(poi.DisplayName(c.Language), c.Expected);
  }
  EXPECT_EQ(Place("Q7", "city", 0, 0).DisplayName("en"), "Q7");
}

TEST(Poi, SharedPartsCompareByIdentityAndTravelAsJson) {
  Poi poi = Place("Q1", "city", 52.37, 4.89);
  poi.Names = MakeShared(PoiTexts{{"en", "Amsterdam"}});
  poi.Images = MakeShared(std::vector<std::string>{"a.jpg"});
  poi.Facts = PoiFacts{.Population = 921402};
  const Poi copy = poi;
  EXPECT_EQ(copy, poi);
  Poi sameContent = poi;
  // The text is the same but sits in a new allocation, which is enough to make the places unequal.
  // Code that rebuilds a shared part therefore makes its place look changed.
  sameContent.Names = MakeShared(PoiTexts{{"en", "Amsterdam"}});
  EXPECT_NE(sameContent, poi);

  // Parsing allocates new shared parts, so the whole places can't be compared here; the checks
  // look inside the pointers instead.
  const Poi back = FromJson<Poi>(ToJson(poi));
  ASSERT_TRUE(back.Names);
  EXPECT_EQ(back.DisplayName("en"), "Amsterdam");
  EXPECT_EQ(*back.Images, *poi.Images);
  EXPECT_EQ(back.Facts, poi.Facts);
  EXPECT_FALSE(back.Wikipedia);
}

}  // namespace
}  // namespace aislewing::pois
