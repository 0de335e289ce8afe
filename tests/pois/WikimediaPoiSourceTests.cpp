/*
 * Checks how places are found through a SPARQL endpoint and described with Wikipedia texts. The
 * query builders, parsers and tables are tested directly on their inputs. The fixture's tests
 * register canned answers under the exact form a query is sent as, then follow the path from
 * candidates to detailed places and extracts. Requests on one lane must keep their distance, so
 * calls that send several of them run through Advancing, which moves the clock for them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "PacedTestSupport.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/SharedPatterns.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::pois {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using Row = WikimediaPoiSource::Row;
using Classes = std::set<std::string, std::less<>>;

constexpr const char* Endpoint = "https://sparql.example/api/wikidata";

// Builds one result row by joining text without escaping, so arguments must not contain quotes or
// backslashes. The point is passed in as written, which lets a test send garbage. An empty region
// leaves the variable out altogether, as for a row where it is unbound.
std::string Binding(const std::string& item, const std::string& cls, const std::string& sl,
                    const std::string& point, const std::string& region = "") {
  std::string out = "{\"item\":{\"type\":\"uri\",\"value\":\"http://www.wikidata.org/entity/" +
                    item + "\"},\"cls\":{\"value\":\"http://www.wikidata.org/entity/" + cls +
                    "\"},\"sl\":{\"value\":\"" + sl + "\"},\"c\":{\"value\":\"" + point + "\"}";
  if (!region.empty()) {
    out += ",\"region\":{\"value\":\"http://www.wikidata.org/entity/" + region + "\"}";
  }
  return out + "}";
}

std::string Answer(const std::vector<std::string>& bindings) {
  std::string out = "{\"head\":{\"vars\":[]},\"results\":{\"bindings\":[";
  for (std::size_t i = 0; i < bindings.size(); ++i) out += (i ? "," : "") + bindings[i];
  return out + "]}}";
}

// The request body is the form-encoded query with the prefix block in front, so expected bodies
// have to be built the same way.
std::string FormOf(const std::string& query) {
  return FormUrlEncode({{"query", WikimediaPoiSource::PrefixBlock() + query}});
}

class WikimediaPoiSourceTest : public test::PacedFixture {
 protected:
  // The answer is tied to the method, the address and the whole body, so a query that differs in a
  // single character does not get it.
  void AnswerQuery(const std::string& query, const std::string& body) {
    transport_->AnswerRequest(HttpMethod::Post, Endpoint, FormOf(query),
                              FakeHttpTransport::Response(200, body));
  }

  // Must be declared before source_, which takes it in its constructor, because members are
  // initialised in the order of their declaration.
  WikimediaHttp http_{transport_, clock_, std::nullopt, log_.MakeLogger()};
  WikimediaPoiSource source_{transport_,   clock_,           http_, std::string(Endpoint),
                             std::nullopt, log_.MakeLogger()};
};

// Compares the whole text, line ends included, because the other tests match requests by their
// body. Points are written longitude first, and the radius 80.123456 is rounded to 80.12346.
TEST(WikimediaPoiSourceTexts, CorridorQueryIsExact) {
  const std::string expected =
      "SELECT ?item ?cls ?sl ?c WHERE {\r\n"
      "  {\r\n"
      "    VALUES ?cls { wd:Q23413 wd:Q16560 wd:Q2977 wd:Q44613 wd:Q16970 wd:Q120560 wd:Q32815 "
      "wd:Q44539 wd:Q57821 wd:Q839954 wd:Q5003624 wd:Q4989906 wd:Q33506 wd:Q11303 wd:Q12518 "
      "wd:Q39715 wd:Q12280 wd:Q12323 wd:Q2319498 wd:Q1081138 wd:Q15661340 wd:Q8072 wd:Q169358 "
      "wd:Q190869 wd:Q1197120 wd:Q212057 wd:Q8502 wd:Q207326 wd:Q46831 wd:Q35666 wd:Q8514 "
      "wd:Q23397 wd:Q131681 wd:Q4022 wd:Q34038 wd:Q150784 wd:Q23442 wd:Q33837 wd:Q34763 "
      "wd:Q185113 wd:Q165 wd:Q39594 wd:Q37901 wd:Q46169 }\r\n"
      "    ?item wdt:P31/wdt:P279* ?cls .\r\n"
      "    FILTER NOT EXISTS { VALUES ?ex { wd:Q486972 wd:Q852190 } ?item wdt:P31/wdt:P279* ?ex "
      ". }\r\n"
      "  }\r\n"
      "  UNION { ?item wdt:P1435 wd:Q9259 . BIND(wd:Q9259 AS ?cls) }\r\n"
      "  UNION {\r\n"
      "    ?item wdt:P31/wdt:P279* wd:Q486972 ; wdt:P1082 ?pop . FILTER(?pop >= 30000)\r\n"
      "    BIND(wd:Q486972 AS ?cls)\r\n"
      "  }\r\n"
      "  UNION { ?item wdt:P238 ?iata . BIND(wd:Q1248784 AS ?cls) }\r\n"
      "  FILTER NOT EXISTS { ?item wdt:P576|wdt:P582 [] } # no former places: dissolved, "
      "demolished, or with an end date\r\n"
      "  ?item wikibase:sitelinks ?sl . FILTER(?sl >= 6)\r\n"
      "  ?item wdt:P625 ?c .\r\n"
      "  FILTER(geof:distance(?c, \"POINT(2.5 48.1)\"^^geo:wktLiteral) < 80.12346)\r\n"
      "}";
  EXPECT_EQ(WikimediaPoiSource::CandidateQuery("POINT(2.5 48.1)", 80.123456), expected);
  const std::string& prefixes = WikimediaPoiSource::PrefixBlock();
  EXPECT_EQ(prefixes.substr(0, 48), "PREFIX wd: <http://www.wikidata.org/entity/>\r\nPR");
  EXPECT_NE(prefixes.find("PREFIX geof: <http://www.opengis.net/def/function/geosparql/>\r\n"),
            std::string::npos);
}

// The region scope asks for at least 15 sitelinks and the country scope for 25. Arguments come
// latitude first, but the point is written longitude first. Unlike the corridor query, this one
// keeps places farther away than the given distance. The scope lines end in a bare line feed among
// CRLF lines, and the comparison covers that too.
TEST(WikimediaPoiSourceTexts, CountryQueryScopesByRegionOrCountry) {
  const std::string region = WikimediaPoiSource::CountryQuery("Q90", true, 48.8566, 2.3522, 30);
  // Cuts the query before its first indented brace, which leaves the scope lines and drops the
  // class block behind them.
  EXPECT_EQ(region.substr(0, region.find("  {")),
            "SELECT ?region ?item ?cls ?sl ?c WHERE {\r\n"
            "  wd:Q90 wdt:P17 ?country ; wdt:P131* ?region . ?region wdt:P131 ?country .\n"
            "  ?item wdt:P131+ ?region ; wikibase:sitelinks ?sl .\r\n"
            "  FILTER(?sl >= 15)\r\n");
  EXPECT_NE(region.find("  FILTER(geof:distance(?c, \"POINT(2.3522 48.8566)\"^^geo:wktLiteral) > "
                        "30)\r\n}\r\nORDER BY DESC(?sl) LIMIT 600"),
            std::string::npos);
  const std::string country = WikimediaPoiSource::CountryQuery("Q90", false, 1, 2, 30.5);
  EXPECT_EQ(country.substr(0, country.find("  {")),
            "SELECT ?item ?cls ?sl ?c WHERE {\r\n"
            "  wd:Q90 wdt:P17 ?country .\n"
            "  ?item wdt:P17 ?country ; wikibase:sitelinks ?sl .\r\n"
            "  FILTER(?sl >= 25)\r\n");
  EXPECT_EQ(country.find("P1082"), std::string::npos) << "no population branch";
  EXPECT_EQ(country.find("P238"), std::string::npos) << "no airport branch";
}

TEST(WikimediaPoiSourceTexts, RouteIsDensifiedAndCutAtTheAntimeridianAndEvery3000Km) {
  struct Case {
    const char* Name;
    std::vector<sim::LatLon> Route;
    std::vector<std::string> Pieces;
  };
  // Routes are given latitude first and come out longitude first. Two degrees along the equator
  // are about 222 km, so steps of at most 100 km need three of them, each 0.66667 degrees. At the
  // antimeridian the first piece is closed at 180, and the single point left on the far side
  // becomes a POINT.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one point", {{48.1, 2.5}}, {"POINT(2.5 48.1)"}},
      {"short leg", {{0, 0}, {0, 0.5}}, {"LINESTRING(0 0, 0.5 0)"}},
      {"222 km in three steps", {{0, 0}, {0, 2}}, {"LINESTRING(0 0, 0.66667 0, 1.33333 0, 2 0)"}},
      {"antimeridian",
       {{0, 179.5}, {0, -179.5}},
       {"LINESTRING(179.5 0, 180 0)", "POINT(-179.5 0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WikimediaPoiSource::RouteWkt(c.Route), c.Pieces);
  }
}

TEST(WikimediaPoiSourceTexts, LongRoutesArePiecesOfAbout3000KmWithoutJumps) {
  // Along the equator from 170 E eastwards to 60 W: 130 degrees, about 14 500 km.
  const auto pieces = WikimediaPoiSource::RouteWkt({{0, 170}, {0, 179.9}, {0, -120}, {0, -60}});
  ASSERT_EQ(pieces.size(), 6u);  // cut at 180, then every 3000 km of the 13 300 km left
  // 1101 km to 179.9 E: twelve steps of at most 100 km.
  EXPECT_EQ(pieces[0],
            "LINESTRING(170 0, 170.825 0, 171.65 0, 172.475 0, 173.3 0, 174.125 0, 174.95 0, "
            "175.775 0, 176.6 0, 177.425 0, 178.25 0, 179.075 0, 179.9 0)");
  // Each piece must stay on one side of the antimeridian, since a line from 180 to -180 would run
  // across the whole map. A piece that starts with a positive longitude may hold no negative one,
  // and one that starts negative may have no later point beginning with 1.
  for (const auto& piece : pieces) {
    SCOPED_TRACE(piece);
    const bool east = piece.find("LINESTRING(1") == 0;
    const bool west = piece.find("LINESTRING(-") == 0;
    EXPECT_TRUE(east || west);
    if (east) {
      EXPECT_EQ(piece.find(" -"), std::string::npos);
    }
    if (west) {
      EXPECT_EQ(piece.find(", 1"), std::string::npos);
    }
  }
}

TEST(WikimediaPoiSourceTexts, ClassifyFollowsThresholdsAndTableOrder) {
  struct Case {
    Classes Set;
    std::int32_t Sitelinks;
    std::optional<WikimediaPoiSource::Classification> Expected;
  };
  using C = WikimediaPoiSource::Classification;
  // The first matching row of the table decides, and its threshold is inclusive. With 17 sitelinks
  // a church misses its 18, and only the heritage class can still save it, as "unesco" with a
  // threshold of 8. From 18 on it is a church, and the second field still records the heritage
  // listing. A class missing from the table gives nothing, whatever the sitelinks.
  const std::vector<Case> cases = {
      {{"Q1248784"}, 14, std::nullopt},
      {{"Q1248784"}, 15, C{"airport", false}},
      {{"Q1248784", "Q486972"}, 30, C{"airport", false}},
      {{"Q486972"}, 19, std::nullopt},
      {{"Q486972"}, 20, C{"city", false}},
      {{"Q16970", "Q8502"}, 17, std::nullopt},  // church first: a later row is not tried
      {{"Q16970", "Q9259"}, 17, C{"unesco", true}},
      {{"Q16970", "Q9259"}, 18, C{"church", true}},
      {{"Q9259"}, 7, std::nullopt},
      {{"Q9259"}, 8, C{"unesco", true}},
      {{"Q8072"}, 6, C{"volcano", false}},
      {{"Q46169", "Q23413"}, 15, C{"castle", false}},  // the table's order, not the set's
      {{"Q39594"}, 25, C{"sea", false}},
      {{"Q5"}, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    // Uses the first class as the label, so a case must not have an empty set.
    SCOPED_TRACE(*c.Set.begin() + " " + std::to_string(c.Sitelinks));
    EXPECT_EQ(WikimediaPoiSource::Classify(c.Set, c.Sitelinks), c.Expected);
  }
}

TEST(WikimediaPoiSourceTexts, ParsersReadOnlyWhatIsWellFormed) {
  struct PointCase {
    std::optional<std::string> Text;
    std::optional<sim::LatLon> Expected;
  };
  // The text holds longitude before latitude. The limits -180 and -90 are accepted and anything
  // beyond is refused, as are a third number, hexadecimal, NaN and values too large for a double.
  // A closing bracket ahead of the opening one must not be taken for the end.
  const std::vector<PointCase> points = {
      {"Point(2.35 48.85)", sim::LatLon{48.85, 2.35}},
      {"POINT(  -180   -90 )", sim::LatLon{-90, -180}},
      {"POINT(1e1 +5)", sim::LatLon{5, 10}},
      {std::nullopt, std::nullopt},
      {"POINT 1 2", std::nullopt},
      {")POINT(1 2", std::nullopt},
      {"POINT(1 2 3)", std::nullopt},
      {"POINT(180.1 0)", std::nullopt},
      {"POINT(0 90.5)", std::nullopt},
      {"POINT(NaN 1)", std::nullopt},
      {"POINT(Infinity 1)", std::nullopt},
      {"POINT(1e400 1)", std::nullopt},
      {"POINT(0x10 1)", std::nullopt},
  };
  for (const auto& c : points) {
    SCOPED_TRACE(c.Text.value_or("(absent)"));
    // An absent variable is passed as a null pointer, which must give no point.
    EXPECT_EQ(WikimediaPoiSource::TryParsePoint(c.Text ? &*c.Text : nullptr), c.Expected);
  }

  struct IntCase {
    std::optional<std::string> Text;
    std::int32_t Expected;
  };
  // Whatever cannot be read gives 0, including 2147483648, which is one past the largest 32-bit
  // value. A caller therefore cannot tell a failure from a real 0.
  const std::vector<IntCase> ints = {
      {"42", 42}, {" -7 ", -7}, {"+3", 3}, {"2147483647", 2147483647}, {"2147483648", 0},
      {"4.5", 0}, {"", 0},      {"x", 0},  {std::nullopt, 0},          {"--1", 0}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.Text.value_or("(absent)"));
    EXPECT_EQ(WikimediaPoiSource::ParseInt(c.Text ? &*c.Text : nullptr), c.Expected);
  }

  // Blanks around the number and a missing digit on either side of the decimal point are accepted.
  // Values that are not finite are refused, including 1e309, which overflows a double.
  const Row row{{"a", " 1.5e3 "}, {"b", "-.5"}, {"c", "nan"}, {"d", "-Infinity"},
                {"e", "1e309"},   {"f", ""},    {"g", "5."}};
  EXPECT_EQ(WikimediaPoiSource::TryGetDouble(row, "a"), 1500.0);
  EXPECT_EQ(WikimediaPoiSource::TryGetDouble(row, "b"), -0.5);
  EXPECT_EQ(WikimediaPoiSource::TryGetDouble(row, "g"), 5.0);
  for (const char* name : {"c", "d", "e", "f", "missing"}) {
    EXPECT_EQ(WikimediaPoiSource::TryGetDouble(row, name), std::nullopt) << name;
  }
  EXPECT_EQ(WikimediaPoiSource::LastSegment("http://x/entity/Q42"), "Q42");
  // Without a slash the whole text is returned, so a bare id passes through unchanged.
  EXPECT_EQ(WikimediaPoiSource::LastSegment("Q42"), "Q42");
}

TEST(WikimediaPoiSourceTexts, SentenceEnds) {
  struct Case {
    std::string Text;
    std::string Before;  // the text before the character asked about
    bool Ends;
  };
  // A short word before a full stop is taken for an abbreviation: "big" and "Dr" do not end a
  // sentence, while "large", "UK" and "42" do. After an exclamation or question mark a space must
  // follow and then no lower-case letter, accented letters included. The ideographic full stop and
  // the danda end a sentence whatever comes next.
  const std::vector<Case> cases = {
      {"It is large. Then", "It is large", true},
      {"It is big. Then", "It is big", false},
      {"J. Smith", "J", false},
      {"Dr. No", "Dr", false},
      {"the UK. Then", "the UK", true},
      {"e.g. this", "e", false},
      {"e.g. this", "e.g", false},
      {"It ends.", "It ends", true},
      {"Stop! go", "Stop", false},
      {"Stop! Go", "Stop", true},
      {"Stop!Go", "Stop", false},
      {"Really? \xC3\xA9t\xC3\xA9", "Really", false},  // é is lower-case
      {"It is 42. Then", "It is 42", true},
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x82x", "\xE6\x9D\xB1\xE4\xBA\xAC", true},  // 。
      {"a\xE0\xA5\xA4z", "a", true},                                                // danda
      {"a, b", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text + " @ " + std::to_string(c.Before.size()));
    // The position is a byte offset, so the length of the text before it gives the right index for
    // multi-byte characters too.
    EXPECT_EQ(WikimediaPoiSource::IsSentenceEnd(c.Text, c.Before.size()), c.Ends);
  }
  // An index just past the last character must answer false.
  EXPECT_FALSE(WikimediaPoiSource::IsSentenceEnd("abc", 3));
}

TEST(WikimediaPoiSourceTexts, SharedPatterns) {
  EXPECT_TRUE(SharedPatterns::Item().IsMatch("Q42"));
  EXPECT_FALSE(SharedPatterns::Item().IsMatch("q42"));
  EXPECT_TRUE(SharedPatterns::Icao().IsMatch("EDDF"));
  EXPECT_FALSE(SharedPatterns::Icao().IsMatch("EDD"));
  EXPECT_EQ(SharedPatterns::Spaces().Replace("a \t\n b", " "), "a b");
  for (const char* id : {"Q1", "Q42"}) EXPECT_TRUE(WikimediaPoiSource::IsItemId(id)) << id;
  // Ids are pasted into query text, so the whole string has to match. The case with a trailing
  // line feed matters because some regular expressions let the end anchor match in front of it.
  for (const char* id : {"Q", "q1", "Q1 ", "Q1\n", "Q1x", "Q1}", "P31", ""}) {
    EXPECT_FALSE(WikimediaPoiSource::IsItemId(id)) << id;
  }
}

// Rows of one item are gathered first and classified together afterwards. For Q1 the castle class
// gives the type and the heritage class sets the first flag, with the point of the first row kept.
// Q2 has only sea classes and gets the last flag, which Q3 loses because a lake is among its
// classes.
TEST_F(WikimediaPoiSourceTest, CorridorSearchMergesClassesAcrossRowsAndSkipsBadRows) {
  const std::string query = WikimediaPoiSource::CandidateQuery("POINT(2 1)", 50);
  AnswerQuery(query,
              Answer({
                  Binding("Q1", "Q23413", "20", "Point(2 1)"),  // castle
                  Binding("Q1", "Q9259", "20", "Point(9 9)"),   // more classes, first point kept
                  Binding("Q2", "Q165", "30", "garbage"),       // no point: not recorded yet
                  Binding("Q2", "Q39594", "30", "Point(3 4)"),  // recorded by a later row
                  Binding("Q3", "Q23397", "40", "Point(5 6)"),  // lake
                  Binding("Q3", "Q39594", "40", "Point(5 6)"),  // never narrow
                  Binding("Q4 } UNION {", "Q23413", "99", "Point(1 1)"),  // not an item id
                  Binding("Q5", "Q16970", "x", "Point(1 1)"),             // sitelinks unreadable: 0
                  "{\"item\":{\"value\":\"Q6\"},\"c\":{\"value\":\"Point(1 1)\"}}",  // no class
              }));
  // The route {1, 2} is latitude 1 and longitude 2, which gives the POINT(2 1) the answer was
  // registered for.
  const auto candidates = source_.Candidates({{1, 2}}, 50, {});
  EXPECT_EQ(candidates, (std::vector<PoiCandidate>{{"Q1", "castle", 1, 2, 20, true, false},
                                                   {"Q2", "sea", 4, 3, 30, false, true},
                                                   {"Q3", "lake", 6, 5, 40, false, false}}));
  const auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Headers.Find("Accept"), "application/sparql-results+json");
  EXPECT_EQ(requests[0].ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].MaxResponseBytes, 32u * 1024 * 1024);
  // Redirects are limited to the endpoint's own scheme and host; its path is not part of the
  // entry.
  EXPECT_EQ(requests[0].RedirectAllowList, (std::vector<std::string>{"https://sparql.example"}));
}

// The route crosses the antimeridian and so needs two queries, which both return Q7. The result is
// a single place with the first point, 179.9, and the type is decided from the classes of both
// answers.
TEST_F(WikimediaPoiSourceTest, AnItemInTwoPiecesIsOneCandidateWithAllItsClasses) {
  const auto pieces = WikimediaPoiSource::RouteWkt({{0, 179.5}, {0, -179.5}});
  ASSERT_EQ(pieces.size(), 2u);
  AnswerQuery(WikimediaPoiSource::CandidateQuery(pieces[0], 100),
              Answer({Binding("Q7", "Q165", "30", "Point(179.9 0)")}));
  AnswerQuery(WikimediaPoiSource::CandidateQuery(pieces[1], 100),
              Answer({Binding("Q7", "Q37901", "30", "Point(-179.9 0)")}));
  // The second query has to wait for its turn on the lane, so the clock must move during the call.
  const auto candidates = Advancing([&] {
    return source_.Candidates({{0, 179.5}, {0, -179.5}}, 100, {});
  });
  EXPECT_EQ(candidates, (std::vector<PoiCandidate>{{"Q7", "sea", 0, 179.9, 30, false, true}}));
  EXPECT_EQ(transport_->Requests().size(), 2u);
  EXPECT_EQ(source_.Candidates({}, 100, {}), std::vector<PoiCandidate>{});
  EXPECT_EQ(transport_->Requests().size(), 2u) << "an empty route asks nothing";
}

TEST_F(WikimediaPoiSourceTest, FailuresReachTheCaller) {
  struct Case {
    const char* Name;
    HttpResult Reply;
    PacedErrorKind Kind;
    int Status;
  };
  // An answer with status 200 whose body cannot be read is reported like a network failure with
  // status 0. Only a real refusal such as 404 keeps its status.
  const std::vector<Case> cases = {
      {"not found", FakeHttpTransport::Response(404, ""), PacedErrorKind::Answered, 404},
      {"not JSON", FakeHttpTransport::Response(200, "<html>"), PacedErrorKind::Network, 0},
      {"no bindings", FakeHttpTransport::Response(200, "{\"results\":{}}"), PacedErrorKind::Network,
       0},
      {"bindings not a list", FakeHttpTransport::Response(200, "{\"results\":{\"bindings\":{}}}"),
       PacedErrorKind::Network, 0},
      {"too large", FakeHttpTransport::Failure(HttpErrorKind::TooLarge), PacedErrorKind::TooLarge,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Replaces the reply of the previous case, as the same transport and lanes serve the whole
    // loop.
    transport_->AnswerUrl(Endpoint, c.Reply);
    try {
      Advancing([&] { return source_.Candidates({{1, 2}}, 50, {}); });
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << "no error";
    } catch (const PoiSourceError& e) {
      EXPECT_EQ(e.Error().Kind, c.Kind);
      EXPECT_EQ(e.Error().Status, c.Status);
    }
  }
}

TEST_F(WikimediaPoiSourceTest, PriorityWorkTakesTheSecondLane) {
  transport_->AnswerUrl(Endpoint, FakeHttpTransport::Response(200, Answer({})));
  EXPECT_TRUE(source_.Query("q1", {}).empty());
  // The normal lane would now wait 1 s; the priority lane has not been used yet.
  const auto scope = PacedHttp::PriorityScope();
  // The clock is not moved and the call runs on this thread, so a query that took the normal lane
  // would sleep here without end.
  EXPECT_TRUE(source_.Query("q2", {}).empty());
  EXPECT_EQ(transport_->Requests().size(), 2u);
}

TEST_F(WikimediaPoiSourceTest, AnAnswerOnEitherLaneWakesWhatWaitsForTheKnowledgeBase) {
  // Background work that found the knowledge base unreachable waits to retry on the media-wiki
  // lanes' watch; a seat's query answered on the other lane shows the host is back.
  transport_->AnswerUrl(Endpoint, FakeHttpTransport::Failure(HttpErrorKind::Network, "refused"));
  std::optional<HostRecovery> recovery;
  try {
    Advancing([&] { return source_.Query("q1", {}); });
    FAIL() << "no error";
  } catch (const PoiSourceError& e) {
    recovery = e.Error().Recovery;
  }
  ASSERT_TRUE(recovery);
  // Compares the pointers, because being told of the other lane's answer depends on sharing the
  // very same watch object.
  EXPECT_EQ(recovery->Watch.get(), http_.Watch().get()) << "not the media-wiki lanes' watch";
  std::stop_source giveUp;
  auto wait = std::async(std::launch::async,
                         [&] { return WaitToRetry(clock_, 300s, recovery, giveUp.get_token()); });
  // The waiter must be asleep before the answer arrives, otherwise the test would not show that
  // the answer woke it.
  EXPECT_TRUE(clock_.WaitForSleepers(1));
  transport_->AnswerUrl(Endpoint, FakeHttpTransport::Response(200, Answer({})));
  {
    // The block ends the priority scope as soon as the one query is done.
    const auto scope = PacedHttp::PriorityScope();
    EXPECT_TRUE(source_.Query("q2", {}).empty());
  }
  // The clock stands still: only the answer can end the wait.
  const bool woken = wait.wait_for(10s) == std::future_status::ready;
  // Releases the waiter even if it was not woken, so that a failure is reported instead of
  // blocking in get().
  giveUp.request_stop();
  const bool ended = wait.get();
  EXPECT_TRUE(woken && ended) << "the retry waits on for its 300 s";
}

// Q13917 and Q12130 are each named by two rows, and the tie goes to the one that came first. The
// airport Q13 is dropped from the candidates in spite of its 90 sitelinks, yet its row still
// counts for the region; without it Q12130 would win by two to one. Q14 names no region and is
// still a candidate.
TEST_F(WikimediaPoiSourceTest, CountrySearchCountsRegionsAndSortsBySitelinks) {
  const auto query = WikimediaPoiSource::CountryQuery("Q90", true, 48.85, 2.35, 30);
  AnswerQuery(query, Answer({
                         Binding("Q10", "Q23413", "20", "Point(1 1)", "Q13917"),
                         Binding("Q11", "Q16560", "40", "Point(1 2)", "Q12130"),
                         Binding("Q12", "Q16560", "40", "Point(1 3)", "Q12130"),
                         Binding("Q13", "Q1248784", "90", "Point(1 4)", "Q13917"),  // airport
                         Binding("Q14", "Q23413", "25", "Point(1 5)"),
                     }));
  const auto [region, candidates] = source_.CountryCandidates("Q90", true, 48.85, 2.35, 30, {});
  EXPECT_EQ(region, "Q13917") << "the first counted among equals";
  // Sorted by falling sitelinks; Q11 and Q12 both have 40 and stay in the order of the answer.
  EXPECT_EQ(candidates, (std::vector<PoiCandidate>{{"Q11", "palace", 2, 1, 40, false, false},
                                                   {"Q12", "palace", 3, 1, 40, false, false},
                                                   {"Q14", "castle", 5, 1, 25, false, false},
                                                   {"Q10", "castle", 1, 1, 20, false, false}}));
  // Malformed ids give an empty result before any request is made, which the unchanged request
  // count below confirms.
  for (const char* id : {"Paris", "q42", "Q42 UNION"}) {
    const auto [none, empty] = source_.CountryCandidates(id, false, 0, 0, 30, {});
    EXPECT_EQ(none, std::nullopt);
    EXPECT_TRUE(empty.empty());
  }
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

TEST(WikimediaPoiSourceDetailTexts, PairsImagesAndFacts) {
  // Pairs are separated by tabs. Codes are folded to lower case and the first name of a language
  // wins, so "EN=Second" is ignored. An entry without a code, without a text or without an equals
  // sign is dropped.
  const std::string names =
      "en=Paris\tEN=Second\tzh-hant=\xE5\xB7\xB4\xE9\xBB\x8E\txx=Nope\t=x\tde=\tfr";
  // With the language table, zh-hant is renamed to zht and the unknown xx disappears. Without a
  // table, codes are kept as they come.
  EXPECT_EQ(WikimediaPoiSource::ParsePairs(&names, &WikimediaPoiSource::LabelLanguages()),
            (PoiTexts{{"en", "Paris"}, {"zht", "\xE5\xB7\xB4\xE9\xBB\x8E"}}));
  EXPECT_EQ(WikimediaPoiSource::ParsePairs(&names, nullptr),
            (PoiTexts{{"en", "Paris"}, {"zh-hant", "\xE5\xB7\xB4\xE9\xBB\x8E"}, {"xx", "Nope"}}));
  EXPECT_TRUE(WikimediaPoiSource::ParsePairs(nullptr, nullptr).empty());

  // The number in front is a rank: files of rank 1 come before those of rank 2, whatever the order
  // in the text. File names are cut from the address, percent-decoded, and their underscores
  // turned into blanks. "A b.jpg" appears under both ranks and is kept once, and the first
  // category wins.
  const std::string images =
      "2=http://commons.wikimedia.org/wiki/Special:FilePath/Night_view.jpg\t"
      "1=http://commons.wikimedia.org/wiki/Special:FilePath/A_b.jpg\t"
      "2=http://x/A_b.jpg\tc=Paris\tc=Other\t1=Caf%C3%A9_de_Flore.jpg\t1=\t\tx";
  const auto [files, category] = WikimediaPoiSource::ParseImages(&images);
  EXPECT_EQ(files,
            (std::vector<std::string>{"A b.jpg", "Caf\xC3\xA9 de Flore.jpg", "Night view.jpg"}));
  EXPECT_EQ(category, "Paris");
  EXPECT_EQ(WikimediaPoiSource::ParseImages(nullptr).first, std::vector<std::string>{});

  struct Case {
    Row Facts;
    std::optional<PoiFacts> Expected;
  };
  // Halves are rounded to the even neighbour: an elevation of 2.5 gives 2 and 3.5 gives 4. The
  // area is divided by a million and kept to one decimal, so 1250000 becomes 1.2; the length is
  // divided by a thousand, so 12500 becomes 12. The population is cut to a whole number, and
  // numbers too large for their integer type are held at its limit. If no field can be read, there
  // are no facts at all.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"iso", "FR"}, {"pop", "nan"}}, std::nullopt},
      {{{"elev", "2.5"}, {"area", "1250000"}, {"len", "12500"}},
       PoiFacts{std::nullopt, 2.0, 1.2, 12.0, std::nullopt}},
      {{{"elev", "3.5"}, {"len", "13500"}},
       PoiFacts{std::nullopt, 4.0, std::nullopt, 14.0, std::nullopt}},
      {{{"pop", "2148271.9"}, {"whs", "1991"}},
       PoiFacts{2148271, std::nullopt, std::nullopt, std::nullopt, 1991}},
      {{{"pop", "3000000000"}},
       PoiFacts{3000000000, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {{{"pop", "1e30"}, {"whs", "1e12"}},
       PoiFacts{std::numeric_limits<std::int64_t>::max(), std::nullopt, std::nullopt, std::nullopt,
                std::numeric_limits<std::int32_t>::max()}},
      {{{"pop", "-1e30"}, {"whs", "-3000000000"}},
       PoiFacts{std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt, std::nullopt,
                std::numeric_limits<std::int32_t>::min()}},
      {{{"area", "1e30"}}, PoiFacts{std::nullopt, std::nullopt, 1e24, std::nullopt, std::nullopt}},
      {{{"elev", "Infinity"}, {"len", "1e999"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(WikimediaPoiSource::ParseFacts(cases[i].Facts), cases[i].Expected);
  }
}

TEST(WikimediaPoiSourceDetailTexts, SummaryDropsBracketsTidiesAndCuts) {
  // Repeats a five-letter pattern without punctuation, so no sentence end exists and the length
  // limit alone decides the cut.
  const std::string words1000 = [] {
    std::string out;
    while (out.size() < 1000) out += "word ";
    return out.substr(0, 1000);
  }();
  const std::string sentence120 = std::string(119, 'a') + ". ";  // ends at index 119
  // The sentence ends lie at indexes 119, 450 and 853. The first is too early to stop at, so the
  // expected summary runs through the one at 450 and is 451 characters long.
  const std::string sentences =
      sentence120 + "B" + std::string(328, 'b') + ". C" + std::string(400, 'c') + ". D";
  struct Case {
    const char* Name;
    std::optional<std::string> Text;
    std::string Expected;
  };
  // Only brackets that have a partner are removed. An opening one that is never closed stays with
  // its text, while a complete group inside it still goes. A short text loses an unfinished last
  // sentence, such as "Four" and what follows it, but is returned whole if it has no sentence end.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, ""},
      {"blank", " \n\t ", ""},
      {"brackets", "Paris (French: Paris) is a city.", "Paris is a city."},
      {"nested and full-width", "A (b (c) d) e\xEF\xBC\x88x\xEF\xBC\x89 f.", "A e f."},
      {"stray closing", "A ) b (c) d.", "A ) b d."},
      {"never closed", "Paris (French: Paris is a city.", "Paris (French: Paris is a city."},
      {"never closed, inner group", "A (b (c) d", "A (b d"},
      {"spaces before punctuation", "One ,  two ;\n three . Four \xD8\x8C five",
       "One, two; three."},
      {"short without an end", "no end here", "no end here"},
      {"first end past 399", sentences, sentences.substr(0, sentences.find(". C") + 1)},
      {"1000 characters without ends", words1000, words1000.substr(0, 699) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WikimediaPoiSource::Summary(c.Text ? &*c.Text : nullptr), c.Expected);
  }
  // The 700-unit cut of a text without spaces never splits a surrogate pair.
  const std::string smiles = "a" + [] {
    std::string out;
    for (int i = 0; i < 400; ++i) out += "\xF0\x9F\x98\x80";
    return out;
  }();
  const std::string cutSmiles = WikimediaPoiSource::Summary(&smiles);
  // The limit counts UTF-16 units. The letter takes one and each smiley two, so 349 smileys reach
  // 699 units and one more would reach 701. In UTF-8 a smiley takes four bytes, hence the 349 * 4.
  EXPECT_EQ(cutSmiles, smiles.substr(0, 1 + 349 * 4) + "\xE2\x80\xA6");
}

// Four answers for the same items are joined by id: facts, names, titles and images. The places
// come back in the order of the candidates, so index 2 is Q3 after Q2 has been dropped.
TEST_F(WikimediaPoiSourceTest, DetailsBuildPlacesFromFourQueries) {
  const std::vector<PoiCandidate> candidates = {{"Q90", "city", 48.85, 2.35, 300, false, false},
                                                {"Q1", "airport", 49, 2.5, 80, false, false},
                                                {"Q2", "castle", 1, 1, 20, false, false},
                                                {"Q3", "lake", 2, 2, 20, true, false}};
  // The ids must be in the order of the candidates, because the answers are registered under the
  // exact query text.
  const std::string items = "wd:Q90 wd:Q1 wd:Q2 wd:Q3";
  const auto row = [](const std::string& id, const std::string& fields) {
    return "{\"item\":{\"value\":\"http://www.wikidata.org/entity/" + id + "\"}" + fields + "}";
  };
  // The row for "Q4 bad" has no valid id and must not disturb the others.
  AnswerQuery(WikimediaPoiSource::FactsQuery(items),
              Answer({row("Q90",
                          ",\"capital\":{\"value\":\"1\"},\"iso\":{\"value\":\"FR\"},"
                          "\"pop\":{\"value\":\"2148271\"},\"iata\":{\"value\":\"PAR\"}"),
                      row("Q1", ",\"iata\":{\"value\":\"CDG\"},\"iso\":{\"value\":\"FR,DE\"}"),
                      row("Q3", ",\"whs\":{\"value\":\"1990\"}"),
                      row("Q4 bad", ",\"iso\":{\"value\":\"XX\"}")}));
  AnswerQuery(WikimediaPoiSource::NamesQuery(items),
              Answer({row("Q90", ",\"names\":{\"value\":\"en=Paris\\tzh-hant=Pa\"}"),
                      row("Q1", ",\"names\":{\"value\":\"EN=Charles de Gaulle\"}"),
                      row("Q2", ",\"names\":{\"value\":\"xx=Nowhere\"}"),
                      row("Q3", ",\"names\":{\"value\":\"de=See\"}")}));
  AnswerQuery(WikimediaPoiSource::TitlesQuery(items),
              Answer({row("Q90", ",\"titles\":{\"value\":\"en=Paris\\tde=Paris\"}")}));
  AnswerQuery(
      WikimediaPoiSource::ImagesQuery(items),
      Answer({row("Q90", ",\"images\":{\"value\":\"1=http://x/Eiffel_Tower.jpg\\tc=Paris\"}"),
              row("Q3", ",\"images\":{\"value\":\"c=Lakes\"}")}));
  const auto pois = Advancing([&] { return source_.Details(candidates, {}); });
  ASSERT_EQ(pois.size(), 3u) << "Q2 has no name in a label language";
  // The candidate was a city; the "capital" field of the facts changes its type.
  EXPECT_EQ(pois[0].Type, "capital");
  // The facts do give PAR for the city, but the code is passed on only for an airport such as Q1
  // below.
  EXPECT_EQ(pois[0].Iata, std::nullopt);
  EXPECT_EQ(pois[0].Country, "FR");
  EXPECT_EQ(*pois[0].Names, (PoiTexts{{"en", "Paris"}, {"zht", "Pa"}}));
  EXPECT_EQ(*pois[0].Wikipedia, (PoiTexts{{"en", "Paris"}, {"de", "Paris"}}));
  EXPECT_EQ(*pois[0].Images, std::vector<std::string>{"Eiffel Tower.jpg"});
  EXPECT_EQ(pois[0].CommonsCategory, "Paris");
  EXPECT_EQ(pois[0].Facts->Population, 2148271);
  EXPECT_EQ(pois[1].Type, "airport");
  EXPECT_EQ(pois[1].Iata, "CDG");
  EXPECT_EQ(pois[1].Country, std::nullopt) << "two countries";
  EXPECT_EQ(*pois[1].Names, (PoiTexts{{"en", "Charles de Gaulle"}}));
  EXPECT_FALSE(pois[1].Wikipedia);
  // An airport code and a country alone do not make facts, so the field stays unset.
  EXPECT_FALSE(pois[1].Facts);
  EXPECT_TRUE(pois[2].Unesco);
  EXPECT_EQ(pois[2].Facts->UnescoYear, 1990);
  // The answer held only a category, which leaves the images unset instead of giving an empty
  // list.
  EXPECT_FALSE(pois[2].Images);
  EXPECT_EQ(pois[2].CommonsCategory, "Lakes");
}

TEST_F(WikimediaPoiSourceTest, DetailsAskInBatchesOf400) {
  transport_->AnswerUrl(Endpoint, FakeHttpTransport::Response(200, Answer({})));
  std::vector<PoiCandidate> candidates;
  // One more than a batch holds: 400 and 1 make two batches of four queries each, eight requests
  // in all.
  for (int i = 1; i <= 401; ++i)
    candidates.push_back({"Q" + std::to_string(i), "castle", 0, 0, 20});
  // The answers are empty, so no item has a name and no place is returned.
  EXPECT_TRUE(Advancing([&] { return source_.Details(candidates, {}); }).empty());
  const auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 8u);
  // Each batch is finished before the next begins, so the fifth request is the facts query for the
  // single leftover item.
  EXPECT_EQ(requests[4].Body, FormOf(WikimediaPoiSource::FactsQuery("wd:Q401")));
  EXPECT_NE(WikimediaPoiSource::NamesQuery("wd:Q1").find(
                "FILTER(LANG(?l) IN (\"ar\", \"bn\", \"de\", \"el\", \"en\", \"es\", \"fa\", "
                "\"fr\", \"he\", \"hi\", \"hu\", \"id\", \"it\", \"ja\", \"ko\", \"nl\", \"pl\", "
                "\"pt\", \"ru\", \"sv\", \"tr\", \"uk\", \"ur\", \"vi\", \"zh\", \"zh-hant\", "
                "\"mul\"))\r\n"),
            std::string::npos);
  EXPECT_NE(WikimediaPoiSource::TitlesQuery("wd:Q1").find(
                "VALUES (?site ?code) { (<https://ar.wikipedia.org/> \"ar\") "
                "(<https://bn.wikipedia.org/> \"bn\")"),
            std::string::npos);
}

// A code leads to the place, its details are then fetched with the usual four queries, and a last
// query adds pictures of landmarks.
TEST_F(WikimediaPoiSourceTest, PlaceServedAddsLandmarkPhotos) {
  // The code becomes part of a query, so anything but four capital letters is turned away before a
  // request is made.
  EXPECT_EQ(source_.PlaceServed("eddf", {}), std::nullopt);
  EXPECT_EQ(source_.PlaceServed("EDDF\"", {}), std::nullopt);
  EXPECT_TRUE(transport_->Requests().empty());
  AnswerQuery(WikimediaPoiSource::PlaceServedQuery("LFPG"),
              Answer({"{\"place\":{\"value\":\"http://www.wikidata.org/entity/Q90\"},"
                      "\"sl\":{\"value\":\"300\"},\"c\":{\"value\":\"Point(2.35 48.85)\"}}"}));
  const auto row = [](const std::string& fields) {
    return "{\"item\":{\"value\":\"Q90\"}" + fields + "}";
  };
  AnswerQuery(WikimediaPoiSource::FactsQuery("wd:Q90"),
              Answer({row(",\"capital\":{\"value\":\"1\"}")}));
  AnswerQuery(WikimediaPoiSource::NamesQuery("wd:Q90"),
              Answer({row(",\"names\":{\"value\":\"en=Paris\"}")}));
  AnswerQuery(WikimediaPoiSource::TitlesQuery("wd:Q90"), Answer({}));
  AnswerQuery(WikimediaPoiSource::ImagesQuery("wd:Q90"),
              Answer({row(",\"images\":{\"value\":\"1=http://x/Paris.jpg\"}")}));
  AnswerQuery(
      WikimediaPoiSource::LandmarkImagesQuery("Q90"),
      Answer({"{\"img\":{\"value\":\"http://x/Louvre.jpg\"}}",
              "{\"img\":{\"value\":\"http://x/Paris.jpg\"}}", "{\"img\":{\"value\":\"\"}}"}));
  const auto place = Advancing([&] { return source_.PlaceServed("LFPG", {}); });
  ASSERT_TRUE(place);
  EXPECT_EQ(place->Id, "Q90");
  EXPECT_EQ(place->Type, "capital");
  EXPECT_EQ(place->Sitelinks, 300);
  // The place's own picture stays in front. Paris.jpg is found again among the landmarks and not
  // repeated, and the empty address is skipped.
  EXPECT_EQ(*place->Images, (std::vector<std::string>{"Paris.jpg", "Louvre.jpg"}));
  EXPECT_EQ(WikimediaPoiSource::LandmarkImagesQuery("Q90").find("wd:Q8072"), std::string::npos)
      << "no volcano classes";
}

TEST_F(WikimediaPoiSourceTest, ExtractsComeBackUnderTheTitlesAsked) {
  // An unknown language gives nothing, and neither does zht, which has labels but no Wikipedia of
  // its own in the table. Neither sends a request.
  EXPECT_TRUE(source_.Extracts("xx", {"Paris"}, {}).empty());
  EXPECT_TRUE(source_.Extracts("zht", {"Paris"}, {}).empty());
  EXPECT_TRUE(transport_->Requests().empty());
  const std::string api = "https://en.wikipedia.org/w/api.php";
  // The page is titled "Eiffel Tower", but the caller asked for "eiffel tower". The name is
  // followed through the normalisation and then the redirect, so the text can be filed under the
  // title asked. Pages that are missing or have a blank extract are left out.
  transport_->AnswerUrl(
      api, FakeHttpTransport::Response(
               200,
               "{\"query\":{\"normalized\":[{\"from\":\"eiffel tower\",\"to\":\"Eiffel tower\"}],"
               "\"redirects\":[{\"from\":\"Eiffel tower\",\"to\":\"Eiffel Tower\"}],"
               "\"pages\":[{\"title\":\"Eiffel Tower\",\"extract\":\"The tower (French: "
               "tour) is tall.\"},{\"title\":\"Louvre\",\"extract\":\"  \"},"
               "{\"title\":\"Nowhere\",\"missing\":true}]}}"));
  std::vector<std::string> titles = {"eiffel tower", "Louvre", "Nowhere"};
  // Ten more titles and a repeated "Louvre" leave 13 distinct ones. The transport gives the same
  // reply to all three requests, and since it has no page for T0 to T9 they add nothing.
  for (int i = 0; i < 10; ++i) titles.push_back("T" + std::to_string(i));
  titles.push_back("Louvre");
  const auto texts = Advancing([&] { return source_.Extracts("en", titles, {}); });
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"eiffel tower", "The tower is tall."}}));
  const auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 3u) << "13 distinct titles: 5, 5 and 3";
  // The titles are joined with an encoded vertical bar, in the order in which they were asked for.
  EXPECT_EQ(requests[0].Body,
            "action=query&format=json&formatversion=2&prop=extracts&exintro=1&explaintext=1&"
            "exlimit=20&redirects=1&maxlag=5&titles=eiffel%20tower%7CLouvre%7CNowhere%7CT0%7CT1");
  EXPECT_EQ(requests[0].MaxResponseBytes, 20u * 1024 * 1024);
}

TEST(WikimediaPoiSourceSettings, EndpointFallsBackOrMustBeAnAbsoluteAddress) {
  aislewing::test::ManualClock clock;
  auto transport = std::make_shared<FakeHttpTransport>();
  WikimediaHttp http(transport, clock, std::nullopt);
  // An unset address and an empty one both select the default endpoint.
  EXPECT_EQ(WikimediaPoiSource(transport, clock, http, std::nullopt, std::nullopt).Endpoint(),
            "https://qlever.cs.uni-freiburg.de/api/wikidata");
  EXPECT_EQ(WikimediaPoiSource(transport, clock, http, std::string(), std::nullopt).Endpoint(),
            "https://qlever.cs.uni-freiburg.de/api/wikidata");
  EXPECT_EQ(WikimediaPoiSource(transport, clock, http, std::string("http://localhost:7001/sparql"),
                               std::nullopt)
                .Endpoint(),
            "http://localhost:7001/sparql");
  // These lack a scheme, lack both scheme and host, use a scheme other than HTTP, or have no host.
  for (const char* bad : {"query.wikidata.org/sparql", "/sparql", "ftp://x/sparql", "https://"}) {
    EXPECT_THROW(WikimediaPoiSource(transport, clock, http, std::string(bad), std::nullopt),
                 std::invalid_argument)
        << bad;
  }
}

TEST(WikimediaPoiSourceTables, LanguagesAndTypes) {
  const auto& labels = WikimediaPoiSource::LabelLanguages();
  // The first of each pair is the code used in the query and the second the key the text is stored
  // under. The list has two entries more than the Wikipedia languages: zh-hant and mul.
  ASSERT_EQ(labels.size(), 27u);
  EXPECT_EQ(labels.front(), (std::pair<std::string, std::string>{"ar", "ar"}));
  EXPECT_EQ(labels[25], (std::pair<std::string, std::string>{"zh-hant", "zht"}));
  EXPECT_EQ(labels[26], (std::pair<std::string, std::string>{"mul", "mul"}));
  const auto& wikis = WikimediaPoiSource::WikiLanguages();
  ASSERT_EQ(wikis.size(), 25u);
  EXPECT_EQ(wikis.back(), "zh");
  EXPECT_EQ(WikimediaPoiSource::Types().size(), 32u);
}

}  // namespace
}  // namespace aislewing::pois
