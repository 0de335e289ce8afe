/*
 * Pins down the exact JSON text of a corridor body and a POI detail. Each test fills a struct by
 * hand, turns it into text through one shared helper and compares the whole string, so a changed
 * key order, number format, null or escape fails it. Absent optionals must stay in the output as
 * null.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/JsonBind.hpp"
#include "common/NumberFormat.hpp"
#include "pois/CorridorBody.hpp"
#include "pois/PoiDetail.hpp"

namespace aislewing::pois {
namespace {

// Relaxed escaping is what lets "ü", "&" and curly quotes come out as themselves, as the expected
// strings below need.
std::string Http(const auto& value) {
  return ToJson(value, JsonWriteOptions{JsonEscaping::Relaxed, false});
}

// The Round1 inputs are ties: 0.25 gives 0.2, while 0.75 gives 0.8 and -0.75 gives -0.8, so a tie
// goes to the even last digit. Rounding halves away from zero would give 0.3 for the first.
TEST(PoiWire, CorridorBodyIsWrittenInTableOrderWithNullsAndEvenHalves) {
  CorridorBody body{17, 200, "de", {}, {"Places: Wikidata, CC0 1.0"}};
  body.Pois.push_back(CorridorPoi{"Q1", "castle", 54.5, 18.25, "Schloss Müritz", 120, Round1(0.25),
                                  Round1(-0.75), std::nullopt, true, 3, 60});
  // Whole doubles are written without a fraction, 55 and not 55.0, and the two empty braces become
  // null for rank and popupKm.
  body.Pois.push_back(
      CorridorPoi{"Q2", "sea", 55, 17, "Ostsee", 900, Round1(0.75), 0, "PL", false, {}, {}});
  EXPECT_EQ(Http(body),
            R"({"version":17,"widthKm":200,"language":"de","pois":[)"
            R"({"id":"Q1","type":"castle","lat":54.5,"lon":18.25,"name":"Schloss Müritz",)"
            R"("sitelinks":120,"alongKm":0.2,"offsetKm":-0.8,"country":null,"unesco":true,)"
            R"("rank":3,"popupKm":60},)"
            R"({"id":"Q2","type":"sea","lat":55,"lon":17,"name":"Ostsee","sitelinks":900,)"
            R"("alongKm":0.8,"offsetKm":0,"country":"PL","unesco":false,"rank":null,)"
            R"("popupKm":null}],"attribution":["Places: Wikidata, CC0 1.0"]})");
  // Empty lists are written as [], not null.
  EXPECT_EQ(Http(CorridorBody{}),
            R"({"version":0,"widthKm":0,"language":"","pois":[],"attribution":[]})");
}

TEST(PoiWire, PoiDetailCarriesFactsAndNullsWithoutATitle) {
  // The population of 3,000,000,000 does not fit a signed 32-bit integer, so narrowing the field
  // would break this case.
  PoiDetail detail{
      "Q64", "capital",    "Berlin",
      52.5,  13.4,         "DE",
      false, std::nullopt, PoiFacts{3'000'000'000, 34, 891.7, std::nullopt, std::nullopt}};
  EXPECT_EQ(Http(detail),
            R"({"id":"Q64","type":"capital","name":"Berlin","lat":52.5,"lon":13.4,"country":"DE",)"
            R"("unesco":false,"iata":null,"facts":{"population":3000000000,"elevationM":34,)"
            R"("areaKm2":891.7,"lengthKm":null,"unescoYear":null},"description":null,)"
            R"("descriptionLanguage":null,"wikipediaTitle":null,"wikipediaUrl":null,)"
            R"("attribution":null,"photo":null})");
  // Without facts the key holds a single null, unlike above, where the object stays and only its
  // missing members are null.
  detail.Facts.reset();
  detail.Description = "Berlin is the capital & largest city.";
  detail.DescriptionLanguage = "en";
  detail.WikipediaTitle = "Berlin";
  detail.WikipediaUrl = "https://en.wikipedia.org/wiki/Berlin";
  detail.Attribution = "Text from the Wikipedia article \u201cBerlin\u201d, CC BY-SA 4.0";
  detail.Photo = PhotoCredit{std::nullopt, "CC BY-SA 4.0", "https://commons.wikimedia.org/x"};
  EXPECT_EQ(Http(detail),
            R"({"id":"Q64","type":"capital","name":"Berlin","lat":52.5,"lon":13.4,"country":"DE",)"
            R"("unesco":false,"iata":null,"facts":null,)"
            R"("description":"Berlin is the capital & largest city.","descriptionLanguage":"en",)"
            R"("wikipediaTitle":"Berlin","wikipediaUrl":"https://en.wikipedia.org/wiki/Berlin",)"
            R"("attribution":"Text from the Wikipedia article “Berlin”, CC BY-SA 4.0",)"
            R"("photo":{"author":null,"licence":"CC BY-SA 4.0",)"
            R"("sourceUrl":"https://commons.wikimedia.org/x"}})");
}

}  // namespace
}  // namespace aislewing::pois
