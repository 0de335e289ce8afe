/*
 * Checks the source that fetches guide data from the travel wiki and the knowledge base, at two
 * levels. The fixture tests prepare answers in a fake transport, call source_ and then compare
 * both the result and the requests that went out. The plain tests hand JSON straight to the static
 * readers and need neither transport nor clock. Time is a fake clock shared by the whole fixture,
 * so a call that has to wait runs on a second thread or through Advancing while the time is moved
 * on. Across the tests runs one distinction: data that is absent gives an empty result, while an
 * entry without a required member throws PoiSourceError.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/JsonReader.hpp"
#include "destination/WikivoyageGuideSource.hpp"
#include "pois/PacedTestSupport.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::destination {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using pois::PacedErrorKind;
using pois::PoiSourceError;
using Source = WikivoyageGuideSource;

const std::string Voy(Source::TravelWikiEndpoint);
const std::string Wd(Source::KnowledgeBaseEndpoint);
constexpr std::string_view Sparql = "https://sparql.test/api";
// Body puts these fields at the end of each expected form, so the tests write out only what
// differs. With maxlag=5 the MediaWiki API refuses a request while its database replicas lag by
// more than five seconds.
constexpr std::string_view Format = "&format=json&formatversion=2&maxlag=5";
// The tests send this with status 200, so only the error code in the body tells it from a real
// answer.
constexpr std::string_view Maxlag =
    R"({"error":{"code":"maxlag","info":"Waiting for 10.0.0.1: 7 seconds lagged."}})";

std::string Body(std::string_view fields) {
  return std::string(fields) + std::string(Format);
}

// Goes through the source's own ReadDocument, so the readers get the same kind of value as in a
// real call.
JsonValue Doc(std::string_view json) {
  return Source::ReadDocument(json);
}

// The number of values of a form field joined with "|" (sent as "%7C").
std::size_t Values(const std::string& body, std::string_view field) {
  // The field must be present, otherwise substr throws std::out_of_range. If it is the last one,
  // end is npos and substr takes the rest of the body. "titles=Q1%7CQ2" has one separator and
  // counts 2; an empty value still counts 1.
  const auto start = body.find(std::string(field) + "=");
  const auto end = body.find('&', start);
  const std::string value = body.substr(start, end - start);
  std::size_t count = 1;
  for (auto at = value.find("%7C"); at != std::string::npos; at = value.find("%7C", at + 1)) {
    ++count;
  }
  return count;
}

class WikivoyageGuideSourceTest : public pois::test::PacedFixture {
 protected:
  // Clears the fallback answer; a test that wants one, like the batch test for Fame, sets its own.
  WikivoyageGuideSourceTest() { transport_->SetFallback(nullptr); }

  // Ties the answer to the method, the endpoint and the complete form body, so a test using it
  // also pins the names, the order and the escaping of the fields.
  void Answer(const std::string& endpoint, std::string_view fields, std::string answer) {
    transport_->AnswerRequest(HttpMethod::Post, endpoint, Body(fields),
                              FakeHttpTransport::Response(200, std::move(answer)));
  }

  // The order of these members matters: C++ initialises them as declared, places_ takes http_, and
  // source_ takes both.
  pois::WikimediaHttp http_{transport_, clock_, std::nullopt, log_.MakeLogger()};
  pois::WikimediaPoiSource places_{transport_,          clock_,       http_,
                                   std::string(Sparql), std::nullopt, log_.MakeLogger()};
  Source source_{http_, places_, clock_, Voy, Wd, log_.MakeLogger()};
};

TEST_F(WikivoyageGuideSourceTest, AirportAsksTheSearchOnlyForAnIcaoCode) {
  // A code must be four capital letters. The others, "ED-F" with its hyphen and the empty one
  // included, give nothing and, as checked below, cause no request.
  for (const std::string code : {"eddf", "EDF", "EDDFX", "ED-F", ""}) {
    EXPECT_EQ(source_.Airport(code, {}), std::nullopt) << code;
  }
  EXPECT_TRUE(transport_->Requests().empty());

  // Unescaped, the search reads haswbstatement:P239=EDDF. The answer holds two hits although
  // srlimit is 1, to show that the first one is taken.
  Answer(Wd, "action=query&list=search&srsearch=haswbstatement%3AP239%3DEDDF&srlimit=1&srprop=",
         R"({"batchcomplete":true,"query":{"searchinfo":{"totalhits":1},)"
         R"("search":[{"ns":0,"title":"Q12345","pageid":1},{"ns":0,"title":"Q2"}]}})");
  EXPECT_EQ(source_.Airport("EDDF", {}), "Q12345");
  const auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, HttpMethod::Post);
  EXPECT_EQ(requests[0].ContentType, "application/x-www-form-urlencoded");
}

TEST(WikivoyageGuideSourceAnswers, SearchGivesTheFirstHit) {
  // A missing, empty or null part on the way to the title means no hit, and so does an error
  // document. A hit without any title member is a malformed answer and throws.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {R"({})", std::nullopt},
      {R"({"query":{}})", std::nullopt},
      {R"({"query":{"search":[]}})", std::nullopt},
      {R"({"query":{"search":[{"title":null}]}})", std::nullopt},
      {R"({"query":{"search":[{"title":"Q7"}]}})", "Q7"},
      {R"({"error":{"code":"internal_api_error"}})", std::nullopt},
  };
  for (const auto& [json, id] : cases) EXPECT_EQ(Source::ReadSearch(Doc(json)), id) << json;
  EXPECT_THROW(Source::ReadSearch(Doc(R"({"query":{"search":[{"ns":0}]}})")), PoiSourceError);
}

TEST_F(WikivoyageGuideSourceTest, FameAsksForDistinctItemIdsInBatchesOfFifty) {
  // "q1" has a small letter and "Q" no number, so no id is left and nothing is sent.
  EXPECT_TRUE(source_.Fame({"x", "q1", "Q", ""}, {}).empty());
  EXPECT_TRUE(transport_->Requests().empty());

  Answer(Wd,
         "action=query&prop=pageprops%7Cpageimages&ppprop=wb-sitelinks&piprop=name&pilimit=max"
         "&titles=Q1",
         R"({"query":{"pages":[{"pageid":1,"ns":0,"title":"Q1","pageprops":)"
         R"({"wb-sitelinks":"212"},"pageimage":"Frankfurt_Skyline_2017.jpg"}]}})");
  // The repeated id is sent once and "x" is left out, which is why the prepared body ends in
  // titles=Q1.
  const auto fame = source_.Fame({"Q1", "Q1", "x"}, {});
  ASSERT_EQ(transport_->Requests().size(), 1u);
  EXPECT_EQ(fame,
            (std::map<std::string, ItemFame>{{"Q1", ItemFame{212, "Frankfurt Skyline 2017.jpg"}}}));

  // The answer has no pages, so the map stays empty; this half of the test is about the requests.
  transport_->SetFallback([](const HttpRequest&, std::stop_token) {
    return FakeHttpTransport::Response(200, R"({"batchcomplete":true})");
  });
  std::vector<std::string> ids;
  for (int i = 1; i <= 120; ++i) ids.push_back("Q" + std::to_string(i));
  EXPECT_TRUE(Advancing([&] { return source_.Fame(ids, {}); }).empty());
  const auto requests = transport_->Requests();
  // One request from the call above and three for 120 ids, split 50, 50 and 20. The loop starts at
  // 1 to skip the earlier one.
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < requests.size(); ++i)
    sizes.push_back(Values(requests[i].Body, "titles"));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  // The last batch starts with Q101, so the ids keep the order in which they were given.
  EXPECT_NE(requests[3].Body.find("titles=Q101%7C"), std::string::npos);
}

TEST(WikivoyageGuideSourceAnswers, PagePropsGiveSitelinksAndImage) {
  // Spaces and a plus sign around the number are accepted. "4x" and a number too large for 32 bits
  // leave the count at 0, but the page still gets an entry, as does a missing one. Underscores are
  // replaced one by one, so "b__c" keeps two spaces.
  const auto fame =
      Source::ReadPageProps(Doc(R"({"query":{"pages":[)"
                                R"({"title":"Q1","pageprops":{"wb-sitelinks":" +42 "}},)"
                                R"({"title":"Q2","pageprops":{"wb-sitelinks":"4x"}},)"
                                R"({"title":"Q3","pageprops":{"wb-sitelinks":"99999999999"}},)"
                                R"({"title":"Q4","pageprops":{}},)"
                                R"({"title":"Q5","pageimage":"A_b__c.jpg"},)"
                                R"({"title":"Q6","missing":true}]}})"));
  EXPECT_EQ(fame, (std::map<std::string, ItemFame>{{"Q1", {42, std::nullopt}},
                                                   {"Q2", {}},
                                                   {"Q3", {}},
                                                   {"Q4", {}},
                                                   {"Q5", {0, "A b  c.jpg"}},
                                                   {"Q6", {}}}));
  EXPECT_TRUE(Source::ReadPageProps(Doc(R"({"query":{}})")).empty());
  EXPECT_THROW(Source::ReadPageProps(Doc(R"({"query":{"pages":[{"pageid":3}]}})")), PoiSourceError);
}

TEST_F(WikivoyageGuideSourceTest, MaxlagWaitsAtMostThirtySecondsAndAsksAgain) {
  transport_->Enqueue(
      FakeHttpTransport::Response(200, std::string(Maxlag), {{"Retry-After", "60"}}));
  transport_->Enqueue(FakeHttpTransport::Response(200, R"({"query":{"search":[{"title":"Q9"}]}})"));
  // The call sleeps on the fake clock, so it needs a thread of its own while this one moves the
  // time.
  auto call = std::async(std::launch::async, [&] { return source_.Airport("KJFK", {}); });
  // The clock may only move once the call is asleep; moved earlier, the 29 seconds would not count
  // towards its wait.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(transport_->Requests().size(), 1u);
  clock_.Advance(29s);
  // After 29 of the 30 seconds the call must still be asleep, with no second request. The header
  // asked for 60, so an answer one second later proves the cap.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(transport_->Requests().size(), 1u);
  clock_.Advance(1s);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);  // a guard, not a wait
  EXPECT_EQ(call.get(), "Q9");
  const auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The repeated request carries the very same form, so nothing is lost or added by the wait.
  EXPECT_EQ(requests[1].Body, requests[0].Body);
  EXPECT_TRUE(log_.Contains("www.wikidata.org is lagging; asking again in 30 s"));
}

TEST_F(WikivoyageGuideSourceTest, FourMaxlagAnswersFailAsLagging) {
  // Five answers are queued but four are expected to be used: a fifth attempt would find an answer
  // and show in the request count.
  for (int i = 0; i < 5; ++i) {
    // A date is no delta: the wait stays 5 s.
    transport_->Enqueue(FakeHttpTransport::Response(
        200, std::string(Maxlag), {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}));
  }
  const auto start = clock_.Monotonic();
  // Caught by hand, because EXPECT_THROW would not let the status, kind and message be read. The
  // status is 503 although each HTTP answer was 200.
  try {
    Advancing([&] { return source_.Article("Frankfurt", {}); });
    FAIL() << "no failure";
  } catch (const PoiSourceError& e) {
    EXPECT_EQ(e.Error().Status, 503);
    EXPECT_EQ(e.Error().Kind, PacedErrorKind::Answered);
    EXPECT_STREQ(e.what(), "Wikimedia is lagging (maxlag)");
  }
  EXPECT_EQ(transport_->Requests().size(), 4u);
  // Four requests have three waits of 5 s between them, so the call fails at once after the last
  // answer.
  EXPECT_EQ(clock_.Monotonic() - start, 15s);
}

TEST_F(WikivoyageGuideSourceTest, MaxlagWaitEndsWithTheStopToken) {
  transport_->Enqueue(FakeHttpTransport::Response(200, std::string(Maxlag)));
  std::stop_source stop;
  // The clock is never moved in this test, so only the stop request can end the wait.
  auto call = std::async(std::launch::async,
                         [&] { return source_.Coordinates({"Paris"}, stop.get_token()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop.request_stop();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);  // a guard, not a wait
  try {
    call.get();
    FAIL() << "no failure";
  } catch (const PoiSourceError& e) {
    EXPECT_EQ(e.Error().Kind, PacedErrorKind::Cancelled);
  }
  // After the stop the question is not asked a second time.
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

TEST_F(WikivoyageGuideSourceTest, ArticleFollowsRedirectsAndAnotherErrorGivesNone) {
  Answer(
      Voy, "action=parse&page=Frankfurt&prop=wikitext&redirects=1",
      R"({"parse":{"title":"Frankfurt am Main","pageid":7,"wikitext":"== Understand ==\nCity."}})");
  // The title is the one from the answer, after the redirect, and not the one asked for.
  EXPECT_EQ(source_.Article("Frankfurt", {}),
            (WikiArticle{"Frankfurt am Main", "== Understand ==\nCity."}));

  Answer(Voy, "action=parse&page=Nowhere%20Town&prop=wikitext&redirects=1",
         R"({"error":{"code":"missingtitle","info":"The page you specified doesn't exist."},)"
         R"("servedby":"mw1"})");
  // An error other than maxlag means that there is no article. It is not asked again: two calls,
  // two requests.
  EXPECT_EQ(Advancing([&] { return source_.Article("Nowhere Town", {}); }), std::nullopt);
  EXPECT_EQ(transport_->Requests().size(), 2u);
}

TEST(WikivoyageGuideSourceAnswers, ParseFallsBackOnNullsAndFailsOnMissingMembers) {
  // A null title falls back to the title asked for and null wikitext to an empty text. Without
  // "parse" there is no article, but a "parse" that lacks one of the two members, or has a number
  // as title, throws.
  EXPECT_EQ(Source::ReadParse(Doc(R"({"parse":{"title":null,"wikitext":null}})"), "Asked"),
            (WikiArticle{"Asked", ""}));
  EXPECT_EQ(Source::ReadParse(Doc(R"({"batchcomplete":true})"), "Asked"), std::nullopt);
  for (const std::string_view json : {R"({"parse":{"title":"A"}})", R"({"parse":{"wikitext":"x"}})",
                                      R"({"parse":{"title":7,"wikitext":"x"}})"}) {
    EXPECT_THROW(Source::ReadParse(Doc(json), "Asked"), PoiSourceError) << json;
  }
}

TEST(WikivoyageGuideSourceAnswers, DocumentsAreJsonWithMalformedTextReplaced) {
  // The lone FF byte and the cut-off C3 each become U+FFFD, whose UTF-8 form is EF BF BD, while
  // the valid pair C3 A9 stays. The quote right after the cut-off byte must survive, or the JSON
  // string would not end.
  const auto article = Source::ReadParse(
      Doc("{\"parse\":{\"title\":\"Caf\xC3\xA9 \xFF\",\"wikitext\":\"a\xC3\"}}"), "Asked");
  EXPECT_EQ(article, (WikiArticle{"Caf\xC3\xA9 \xEF\xBF\xBD", "a\xEF\xBF\xBD"}));
  for (const std::string_view body : {"", "<html>Too many requests</html>", "{\"parse\":"}) {
    // A body that is not JSON is reported as a network failure with status 0, and not as an answer
    // from the server.
    try {
      Doc(body);
      FAIL() << body;
    } catch (const PoiSourceError& e) {
      EXPECT_EQ(e.Error().Kind, PacedErrorKind::Network);
      EXPECT_EQ(e.Error().Status, 0);
    }
  }
  EXPECT_TRUE(Source::IsMaxlag(Doc(Maxlag)));
  EXPECT_FALSE(Source::IsMaxlag(Doc(R"({"error":{"code":"ratelimited"}})")));
  // The error must be an object with a code; a plain string "maxlag" does not count.
  EXPECT_FALSE(Source::IsMaxlag(Doc(R"({"error":"maxlag"})")));
}

// The answer leads from "paris" to "Paris" and on to "Paris (France)", yet the point must come
// back under "paris". Of the two coordinates the first is taken, and the missing page gets no
// entry. The j in some raw strings is needed because the text itself contains a bracket followed
// by a quote.
TEST_F(WikivoyageGuideSourceTest, CoordinatesComeBackUnderTheTitleAsAsked) {
  // A title holding "|" would be split into two titles: it is left out.
  Answer(Voy, "action=query&prop=coordinates&titles=paris%7CNowhere&redirects=1&colimit=max",
         R"({"batchcomplete":true,"query":{)"
         R"("normalized":[{"fromencoded":false,"from":"paris","to":"Paris"}],)"
         R"j("redirects":[{"from":"Paris","to":"Paris (France)"}],"pages":[)j"
         R"j({"pageid":1,"ns":0,"title":"Paris (France)","coordinates":[)j"
         R"({"lat":48.8567,"lon":2.3508,"primary":true,"globe":"earth"},{"lat":1,"lon":1}]},)"
         R"({"ns":0,"title":"Nowhere","missing":true}]}})");
  const auto points = source_.Coordinates({"paris", "A|B", "paris", "Nowhere"}, {});
  ASSERT_EQ(transport_->Requests().size(), 1u);
  EXPECT_EQ(points,
            (std::map<std::string, std::pair<double, double>>{{"paris", {48.8567, 2.3508}}}));
  // With the only title left out there is nothing to ask, so the count of requests stays at 1.
  EXPECT_TRUE(source_.Coordinates({"x|y"}, {}).empty());
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

TEST(WikivoyageGuideSourceAnswers, TitleMapLeadsBackThroughEveryStep) {
  // Redirects gets the object that holds the two lists, here without "query" around it. The
  // normalised names must be applied before the redirects: "a_b" becomes "A b", "Ab" and then
  // "AB", and each of these leads back to "a_b". A step without "to" throws.
  const auto map = Source::Redirects(Doc(
      R"({"normalized":[{"from":"a_b","to":"A b"},{"from":"c","to":"C"}],)"
      R"("redirects":[{"from":"A b","to":"Ab"},{"from":"Ab","to":"AB"},{"from":"D","to":"E"}]})"));
  EXPECT_EQ(map, (std::map<std::string, std::string>{
                     {"A b", "a_b"}, {"Ab", "a_b"}, {"AB", "a_b"}, {"C", "c"}, {"E", "D"}}));
  EXPECT_THROW(Source::Redirects(Doc(R"({"redirects":[{"from":"A"}]})")), PoiSourceError);
}

TEST(WikivoyageGuideSourceAnswers, CoordinatesOffTheGlobeCountAsAbsent) {
  // Takes the numbers as raw JSON text, so that a case can also pass a quoted string or a number
  // too large for a double.
  const auto read = [](std::string_view lat, std::string_view lon) {
    return Source::ReadCoordinates(Doc(R"({"query":{"pages":[{"title":"T","coordinates":[{"lat":)" +
                                       std::string(lat) + R"(,"lon":)" + std::string(lon) +
                                       "}]}]}}"));
  };
  // The limits of 90 and 180 belong to the range. Beyond them, or on overflow, the point is left
  // out without an error.
  const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases = {
      {"90", "180", true},    {"-90", "-180", true}, {"90.0001", "0", false},
      {"0", "-180.5", false}, {"1e999", "0", false}, {"0", "-1e400", false},
  };
  for (const auto& [lat, lon, present] : cases) {
    EXPECT_EQ(read(lat, lon).size(), present ? 1u : 0u) << lat << "," << lon;
  }
  // A number out of range is absent data, but a string in place of a number, a missing longitude
  // or a point on a page without a title is a malformed answer and throws.
  EXPECT_THROW(read("\"48\"", "2"), PoiSourceError);
  EXPECT_THROW(Source::ReadCoordinates(
                   Doc(R"({"query":{"pages":[{"title":"T","coordinates":[{"lat":1}]}]}})")),
               PoiSourceError);
  EXPECT_THROW(
      Source::ReadCoordinates(Doc(R"({"query":{"pages":[{"coordinates":[{"lat":1,"lon":2}]}]}})")),
      PoiSourceError);
  // Pages without coordinates need no title.
  EXPECT_TRUE(
      Source::ReadCoordinates(Doc(R"({"query":{"pages":[{"missing":true,"coordinates":[]}]}})"))
          .empty());
}

TEST_F(WikivoyageGuideSourceTest, LinksReadTitlesBySiteKeyAndLabelsWhenAsked) {
  // The order of the site keys is part of the expected form; "enwikivoyage" comes last, after the
  // encyclopedias.
  const std::string filter =
      "arwiki%7Cbnwiki%7Cdewiki%7Celwiki%7Cenwiki%7Ceswiki%7Cfawiki%7Cfrwiki%7Chewiki%7Chiwiki"
      "%7Chuwiki%7Cidwiki%7Citwiki%7Cjawiki%7Ckowiki%7Cnlwiki%7Cplwiki%7Cptwiki%7Cruwiki"
      "%7Csvwiki%7Ctrwiki%7Cukwiki%7Curwiki%7Cviwiki%7Czhwiki%7Cenwikivoyage";
  // Labels are not wanted here, so props names only the sitelinks and no languages are sent.
  // "enwikiquote" is not in the filter and "frwiki" has an empty title, so neither may reach the
  // result.
  Answer(Wd, "action=wbgetentities&ids=Q1%7CQ9&props=sitelinks&sitefilter=" + filter,
         R"({"entities":{"Q1":{"type":"item","id":"Q1","sitelinks":{)"
         R"("dewiki":{"site":"dewiki","title":"Frankfurt am Main","badges":[]},)"
         R"("enwikivoyage":{"site":"enwikivoyage","title":"Frankfurt"},)"
         R"("enwikiquote":{"title":"Q"},"frwiki":{"title":""}}},)"
         R"("Q9":{"id":"Q9","missing":""}},"success":1})");
  const auto links = source_.Links({"Q1", "bad", "Q9", "Q1"}, false, {});
  // The missing Q9 still gets an entry with empty maps, while "bad" gets none and the second Q1 is
  // not sent.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_TRUE(links.at("Q1").Labels.empty());
  EXPECT_EQ(links.at("Q1").Titles, (OrderedMap<std::string, std::string>{
                                       {"de", "Frankfurt am Main"}, {"voy", "Frankfurt"}}));
  EXPECT_TRUE(links.at("Q9").Labels.empty());
  EXPECT_TRUE(links.at("Q9").Titles.empty());

  // Built from the table of the place source, so that the expected form follows when a language is
  // added there. The check below pins the end of the list.
  std::string languages;
  for (const auto& [code, key] : pois::WikimediaPoiSource::LabelLanguages()) {
    languages += (languages.empty() ? "" : "%7C") + code;
  }
  EXPECT_NE(languages.find("%7Czh%7Czh-hant%7Cmul"), std::string::npos);
  Answer(
      Wd,
      "action=wbgetentities&ids=Q2&props=labels%7Csitelinks&sitefilter=" + filter +
          "&languages=" + languages,
      R"({"entities":{"Q2":{"labels":{"zh-hant":{"language":"zh-hant","value":"法蘭克福"},)"
      R"("en":{"value":"Frankfurt"},"xx":{"value":"X"},"de":{"value":""},"mul":{"value":null}}}}})");
  const auto labelled = Advancing([&] { return source_.Links({"Q2"}, true, {}); });
  // The code "zh-hant" is stored under the key "zht". The unknown "xx", the empty "de" and the
  // null "mul" are left out.
  EXPECT_EQ(labelled.at("Q2").Labels,
            (OrderedMap<std::string, std::string>{{"zht", "法蘭克福"}, {"en", "Frankfurt"}}));
  EXPECT_TRUE(source_.Links({"x", ""}, true, {}).empty());
  EXPECT_EQ(transport_->Requests().size(), 2u);
}

TEST(WikivoyageGuideSourceAnswers, EntitiesFailOnAMissingRequiredMember) {
  // An error document gives no entities. A label without a value, a sitelink without a title and a
  // sitelink that is a string instead of an object each throw.
  EXPECT_TRUE(Source::ReadEntities(Doc(R"({"error":{"code":"no-such-entity"}})")).empty());
  for (const std::string_view json :
       {R"({"entities":{"Q1":{"labels":{"en":{"language":"en"}}}}})",
        R"({"entities":{"Q1":{"sitelinks":{"dewiki":{"site":"dewiki"}}}}})",
        R"({"entities":{"Q1":{"sitelinks":{"enwiki":"Berlin"}}}})"}) {
    EXPECT_THROW(Source::ReadEntities(Doc(json)), PoiSourceError) << json;
  }
}

TEST_F(WikivoyageGuideSourceTest, FameFailsWhenAnAnswerLacksARequiredMember) {
  Answer(Wd,
         "action=query&prop=pageprops%7Cpageimages&ppprop=wb-sitelinks&piprop=name&pilimit=max&"
         "titles=Q5",
         R"({"query":{"pages":[{"pageid":5,"ns":0}]}})");
  // The reader's exception must leave Fame as it is; an empty map would look like an item without
  // any fame.
  EXPECT_THROW(source_.Fame({"Q5"}, {}), PoiSourceError);
}

TEST_F(WikivoyageGuideSourceTest, CountryCandidatesAreThePlaceSourcesAnswer) {
  // The empty result list stands for a query without hits, which must give neither a region nor
  // places.
  transport_->AnswerUrl(std::string(Sparql), FakeHttpTransport::Response(
                                                 200, R"({"head":{},"results":{"bindings":[]}})"));
  const auto [region, places] =
      Advancing([&] { return source_.CountryCandidates("Q1794", false, 50.1, 8.7, 100, {}); });
  EXPECT_EQ(region, std::nullopt);
  EXPECT_TRUE(places.empty());
  const auto requests = transport_->Requests();
  // Needed before the loop, which would pass without checking anything if no request had been
  // sent. The loop then shows that the call went to the place source's address, not to Voy or Wd.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_EQ(request.Url, Sparql);
}

}  // namespace
}  // namespace aislewing::destination
