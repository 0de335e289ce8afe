#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/HttpClient.hpp"
#include "common/JsonReader.hpp"
#include "destination/WikivoyageGuideSource.hpp"
#include "host/TestBridge.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using aislewing::test::HttpAnswer;
using destination::WikivoyageGuideSource;
using test::TestSocket;

/// The city's travel article: an overview well over the 200 characters a guide needs, and no
/// districts to follow.
std::string ArticleAnswer() {
  return R"({"parse":{"title":"Amsterdam","pageid":1,"wikitext":")"
         R"(Amsterdam is the capital of the Netherlands, a city of canals, bridges and narrow )"
         R"(gabled houses that grew rich on the sea trade of the seventeenth century.\n\n)"
         R"(Its old centre rings the harbour in half circles of canals, and most sights lie )"
         R"(within an easy walk or a short tram ride of the central station.\n\n)"
         R"(==Understand==\nThe city welcomes millions of visitors a year, yet its quiet )"
         R"(neighbourhoods keep the feel of a large village.\n"}})";
}

/// Whether a form body carries this field with this value.
bool HasField(const HttpRequest& request, std::string_view name, std::string_view value) {
  const std::string field = FormUrlEncode({{std::string(name), std::string(value)}});
  return request.Body == field || request.Body.starts_with(field + "&") ||
         request.Body.find("&" + field + "&") != std::string::npos ||
         request.Body.ends_with("&" + field);
}

/// The bridge with no source at first (so no flight plan), then the mock flight to Amsterdam.
/// The outside services answer what a guide of Amsterdam needs: the city, the airport's item
/// (known to the knowledge base, with a photo but without a travel article), the city's travel
/// title and article, fame and intros; the country's places find nothing. Every other request
/// fails at once, as if offline.
class GuideEndToEnd : public ::testing::Test {
 protected:
  GuideEndToEnd()
      : bridge([](const HttpRequest& request, std::stop_token) {
          const auto answer = [](std::string body) {
            return FakeHttpTransport::Response(200, std::move(body));
          };
          if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) {
            const std::string countryScope = FormUrlEncode({{"q", "wdt:P17 ?country"}}).substr(2);
            if (request.Body.find(countryScope) != std::string::npos) {
              return answer(R"({"head":{"vars":[]},"results":{"bindings":[]}})");
            }
            return answer(test::AmsterdamPlaceAnswer());
          }
          if (request.Url == WikivoyageGuideSource::KnowledgeBaseEndpoint) {
            if (HasField(request, "list", "search")) {
              return answer(
                  R"({"batchcomplete":true,"query":{"search":[{"ns":0,"title":"Q9694"}]}})");
            }
            if (HasField(request, "action", "wbgetentities")) {
              return answer(
                  R"({"entities":{"Q9899":{"id":"Q9899","sitelinks":{)"
                  R"("enwiki":{"site":"enwiki","title":"Amsterdam"},)"
                  R"("enwikivoyage":{"site":"enwikivoyage","title":"Amsterdam"}}},)"
                  R"("Q9694":{"id":"Q9694","sitelinks":{)"
                  R"("enwiki":{"site":"enwiki","title":"Amsterdam Airport Schiphol"}}}},"success":1})");
            }
            if (HasField(request, "ppprop", "wb-sitelinks")) {
              return answer(R"({"batchcomplete":true,"query":{"pages":[{"pageid":2,"ns":0,)"
                            R"("title":"Q9694","pageprops":{"wb-sitelinks":"60"},)"
                            R"("pageimage":"Castle_One.jpg"}]}})");
            }
          }
          if (request.Url == WikivoyageGuideSource::TravelWikiEndpoint &&
              HasField(request, "action", "parse") && HasField(request, "page", "Amsterdam")) {
            return answer(ArticleAnswer());
          }
          if (request.Url == "https://en.wikipedia.org/w/api.php") {
            return answer(R"({"batchcomplete":true,"query":{"pages":[]}})");
          }
          if (request.Url == "https://commons.wikimedia.org/w/api.php") {
            return answer(test::CommonsPhotoAnswer());
          }
          if (request.Url.starts_with("https://upload.wikimedia.org/wikipedia/commons/")) {
            return answer(test::JpegFile());
          }
          return FakeHttpTransport::Failure(HttpErrorKind::Network, "offline");
        }) {}

  test::SourcelessBridge bridge;
  std::uint16_t port = bridge.port;
};

TEST_F(GuideEndToEnd, SeatsSeeTheGuideLoadThenBecomeReadyAndTheRoutesServeIt) {
  TestSocket seat(port, "/ws");
  ASSERT_TRUE(seat.WaitFor("snapshot"));

  // No destination yet: no guide, and its photos are never cached.
  const auto none = test::HttpGet(port, "/api/guide");
  EXPECT_EQ(none.Status, 404);
  EXPECT_EQ(none.Body, "");

  const auto source =
      test::HttpExchange(port, "POST", "/api/admin/source", {{"Content-Type", "application/json"}},
                         R"({"kind":"mock"})");
  ASSERT_EQ(source.Status, 200) << source.Body;

  // The guide's part of the seat state: loading from the plan's destination until the text is
  // built, then ready. The knowledge base and the travel wiki are asked at a measured pace, so
  // this takes several seconds.
  bool sawLoading = false;
  bool sawReady = false;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!sawReady && std::chrono::steady_clock::now() < deadline) {
    const auto state = seat.WaitFor("state", 3000ms);
    ASSERT_TRUE(state) << last;
    last = state->Text;
    const auto* guide = test::BodyOf(*state).Find("guide");
    ASSERT_TRUE(guide != nullptr) << last;
    if (!guide->IsObject()) continue;
    const auto& fields = guide->AsObject();
    const bool loading = fields.Find("loading")->AsBool();
    const bool ready = fields.Find("ready")->AsBool();
    EXPECT_FALSE(loading && ready) << last;
    if (loading) sawLoading = true;
    if (ready) {
      // Readiness follows the loading state; it never comes first.
      EXPECT_TRUE(sawLoading) << last;
      sawReady = true;
    }
  }
  ASSERT_TRUE(sawReady) << last;

  const auto found = test::HttpGet(port, "/api/guide");
  ASSERT_EQ(found.Status, 200) << found.Body;
  EXPECT_EQ(found.Header("Content-Type"), "application/json; charset=utf-8");
  const auto body = JsonReader::Parse(found.Body);
  EXPECT_EQ(body.AsObject().Find("cityId")->AsString(), "Q9899") << found.Body;
  EXPECT_EQ(body.AsObject().Find("city")->AsString(), "Amsterdam") << found.Body;
  EXPECT_EQ(body.AsObject().Find("article")->AsString(), "Amsterdam") << found.Body;
  const auto& overview = body.AsObject().Find("overview")->AsArray();
  ASSERT_FALSE(overview.empty()) << found.Body;
  EXPECT_TRUE(overview.front().AsString().starts_with("Amsterdam is the capital")) << found.Body;
  std::vector<std::string> attribution;
  for (const auto& line : body.AsObject().Find("attribution")->AsArray()) {
    attribution.push_back(line.AsString());
  }
  EXPECT_EQ(attribution,
            (std::vector<std::string>{
                "Text: Wikivoyage contributors, CC BY-SA 4.0; each part names its article",
                "Places: Wikidata, CC0 1.0",
                "Photos: Wikimedia Commons; each photo names its author and licence"}));

  // The airport's photo is fetched after the text: served from the cache, checked again each
  // time it is shown.
  HttpAnswer photo;
  ASSERT_TRUE(test::Eventually(
      [&] {
        photo = test::HttpGet(port, "/api/guide/photos/0");
        return photo.Status == 200;
      },
      30s))
      << photo.Status;
  EXPECT_EQ(photo.Body, test::JpegFile());
  EXPECT_EQ(photo.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(photo.Header("Cache-Control"), "no-cache");

  // No photo answers 404, never cached; an index that is no number matches no route.
  test::ExpectNoPhotos(port, "/api/guide/photos/", {"-1", "1"});
}

}  // namespace
}  // namespace aislewing::host
