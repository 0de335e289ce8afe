#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/JsonReader.hpp"
#include "host/TestBridge.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;

/// Waits (in real time, at most 30 s as a guard against a hung test) until `condition` holds.
bool Eventually(const std::function<bool()>& condition) {
  const auto guard = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::yield();
  }
  return true;
}

/// One answer row of the knowledge base holding every variable the place queries read: a castle
/// beside the mock route from Gdańsk to Amsterdam, with names and an English article.
std::string PlaceAnswer() {
  return R"({"head":{"vars":[]},"results":{"bindings":[{)"
         R"("item":{"type":"uri","value":"http://www.wikidata.org/entity/Q1"},)"
         R"("cls":{"value":"http://www.wikidata.org/entity/Q23413"},"sl":{"value":"40"},)"
         R"j("c":{"value":"Point(11.6 54.0)"},"names":{"value":"en=Castle One\tde=Burg Eins"},)j"
         R"("titles":{"value":"en=Castle One"}}]}})";
}

/// The bridge with the mock flight, whose outside services are the fake transport's answers.
class PoiEndToEnd : public ::testing::Test {
 protected:
  PoiEndToEnd() {
    bridge.transport->SetFallback([](const HttpRequest& request, std::stop_token) {
      if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) {
        return FakeHttpTransport::Response(200, PlaceAnswer());
      }
      if (request.Url == "https://en.wikipedia.org/w/api.php") {
        return FakeHttpTransport::Response(
            200, R"({"query":{"pages":[{"title":"Castle One","extract":"A castle."}]}})");
      }
      return FakeHttpTransport::Failure(HttpErrorKind::Network, "not here");
    });
    bridge.transport->HoldAnswers();
    program.emplace(bridge.Context());
    if (!program->Start()) throw std::runtime_error("the bridge did not start");
    port = program->Endpoints().at(0).Port;
  }

  /// The points-of-interest part of a new seat's snapshot.
  JsonValue Pois() {
    test::TestSocket seat(port, "/ws");
    const auto snapshot = seat.WaitFor("snapshot");
    if (!snapshot) return JsonValue();
    return *snapshot->Tree.AsObject().Find("body")->AsObject().Find("pois");
  }

  test::BridgeFolder bridge;
  std::optional<Program> program;
  std::uint16_t port = 0;
};

TEST_F(PoiEndToEnd, SeatsSeeTheCorridorLoadAndOpenAPlace) {
  ASSERT_TRUE(bridge.transport->WaitForHeld(1));
  auto pois = Pois();
  EXPECT_TRUE(pois.AsObject().Find("loading")->AsBool());
  EXPECT_FALSE(pois.AsObject().Find("available")->AsBool());
  bridge.transport->ReleaseAnswers();
  ASSERT_TRUE(Eventually([&] { return Pois().AsObject().Find("available")->AsBool(); }));

  const auto corridor = test::HttpGet(port, "/api/pois/corridor?lang=zh-hk");
  EXPECT_EQ(corridor.Status, 200);
  const auto body = JsonReader::Parse(corridor.Body);
  EXPECT_EQ(body.AsObject().Find("language")->AsString(), "zht");
  ASSERT_EQ(body.AsObject().Find("pois")->AsArray().size(), 1u);
  EXPECT_NE(test::HttpGet(port, "/api/pois/corridor?lang=de").Body.find("Burg Eins"),
            std::string::npos);
  EXPECT_EQ(test::HttpGet(port, "/api/pois/Q999").Status, 404);

  // Many seats open the place while the encyclopedia is slow: the server keeps answering.
  bridge.transport->HoldAnswers();
  std::vector<std::future<test::HttpAnswer>> details;
  for (int i = 0; i < 32; ++i) {
    details.push_back(std::async(std::launch::async,
                                 [this] { return test::HttpGet(port, "/api/pois/Q1?lang=en"); }));
  }
  ASSERT_TRUE(bridge.transport->WaitForHeld(1));
  EXPECT_EQ(test::HttpGet(port, "/api/health").Status, 200);
  bridge.transport->ReleaseAnswers();
  for (auto& detail : details) {
    const auto answer = detail.get();
    ASSERT_EQ(answer.Status, 200);
    const auto tree = JsonReader::Parse(answer.Body);
    EXPECT_EQ(tree.AsObject().Find("description")->AsString(), "A castle.");
    EXPECT_TRUE(tree.AsObject().Find("photo")->IsNull());
  }
}

}  // namespace
}  // namespace aislewing::host
