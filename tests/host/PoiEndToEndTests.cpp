#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/JsonReader.hpp"
#include "host/TestBridge.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;

/// One answer row of the knowledge base holding every variable the place queries read: a castle
/// beside the mock route from Gdańsk to Amsterdam, with names and an English article, and with
/// its own photo when `photo`.
std::string PlaceAnswer(bool photo) {
  return R"({"head":{"vars":[]},"results":{"bindings":[{)"
         R"("item":{"type":"uri","value":"http://www.wikidata.org/entity/Q1"},)"
         R"("cls":{"value":"http://www.wikidata.org/entity/Q23413"},"sl":{"value":"40"},)"
         R"j("c":{"value":"Point(11.6 54.0)"},"names":{"value":"en=Castle One\tde=Burg Eins"},)j" +
         std::string(photo ? R"("images":{"value":"1=http://commons.wikimedia.org/wiki/)"
                             R"(Special:FilePath/Castle%20One.jpg"},)"
                           : "") +
         R"("titles":{"value":"en=Castle One"}}]}})";
}

/// The bridge with the mock flight, whose outside services are the fake transport's answers.
/// With `photo`, the castle has a photo, and the media repository answers only once the
/// castle's description is asked for, which a detail does after asking for the photo.
class PoiEndToEnd : public ::testing::Test {
 protected:
  explicit PoiEndToEnd(bool photo = false) {
    bridge.transport->SetFallback([this, photo](const HttpRequest& request, std::stop_token stop) {
      {
        std::lock_guard lock(clientsMutex);
        clients.emplace_back(request.Url, pois::PacedHttp::Client());
      }
      if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) {
        return FakeHttpTransport::Response(200, PlaceAnswer(photo));
      }
      if (request.Url == "https://en.wikipedia.org/w/api.php") {
        OpenMediaRepository();
        return FakeHttpTransport::Response(
            200, R"({"query":{"pages":[{"title":"Castle One","extract":"A castle."}]}})");
      }
      if (photo && request.Url == "https://commons.wikimedia.org/w/api.php") {
        if (!WaitForMediaRepository(stop)) {
          return FakeHttpTransport::Failure(HttpErrorKind::Cancelled, "stopped");
        }
        return FakeHttpTransport::Response(200, test::CommonsPhotoAnswer());
      }
      if (photo && request.Url.starts_with("https://upload.wikimedia.org/wikipedia/commons/")) {
        return FakeHttpTransport::Response(200, test::JpegFile());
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

  void OpenMediaRepository() {
    {
      std::lock_guard lock(mediaMutex);
      mediaOpen = true;
    }
    mediaOpened.notify_all();
  }

  bool WaitForMediaRepository(std::stop_token stop) {
    std::unique_lock lock(mediaMutex);
    return mediaOpened.wait(lock, stop, [this] { return mediaOpen; });
  }

  /// The clients whose turns the requests to `url` took, in their order.
  std::vector<std::string> ClientsAt(std::string_view url) {
    std::lock_guard lock(clientsMutex);
    std::vector<std::string> found;
    for (const auto& [to, client] : clients) {
      if (to == url) found.push_back(client);
    }
    return found;
  }

  std::mutex clientsMutex;
  /// Every request's address and the client whose turns it took.
  std::vector<std::pair<std::string, std::string>> clients;
  std::mutex mediaMutex;
  std::condition_variable_any mediaOpened;
  bool mediaOpen = false;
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
  ASSERT_TRUE(test::Eventually([&] { return Pois().AsObject().Find("available")->AsBool(); }));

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

TEST_F(PoiEndToEnd, TheRequestsMadeForADetailTakeTheTurnsOfTheAddressThatAskedForIt) {
  bridge.transport->ReleaseAnswers();
  ASSERT_TRUE(test::Eventually([&] { return Pois().AsObject().Find("available")->AsBool(); }));

  const auto detail = test::HttpExchange(aislewing::test::LocalAddress{"127.0.0.2"}, port, "GET",
                                         "/api/pois/Q1?lang=en");
  ASSERT_EQ(detail.Status, 200);
  EXPECT_NE(detail.Body.find("A castle."), std::string::npos) << detail.Body;
  const auto encyclopedia = ClientsAt("https://en.wikipedia.org/w/api.php");
  EXPECT_NE(std::find(encyclopedia.begin(), encyclopedia.end(), "127.0.0.2"), encyclopedia.end())
      << "the description's request";
  // The corridor's query is the bridge's own work.
  const auto knowledgeBase = ClientsAt(pois::WikimediaPoiSource::DefaultEndpoint);
  ASSERT_FALSE(knowledgeBase.empty());
  EXPECT_EQ(knowledgeBase, std::vector<std::string>(knowledgeBase.size(), ""));
}

class PoiPhotoEndToEnd : public PoiEndToEnd {
 protected:
  PoiPhotoEndToEnd() : PoiEndToEnd(true) {}
};

TEST_F(PoiPhotoEndToEnd, ADetailCarriesThePhotoCreditFetchedWhileItWaits) {
  bridge.transport->ReleaseAnswers();
  ASSERT_TRUE(test::Eventually([&] { return Pois().AsObject().Find("available")->AsBool(); }));

  // Nothing of the media repository has answered yet: the detail's ask brings the photo.
  const auto detail = test::HttpGet(port, "/api/pois/Q1?lang=en");
  ASSERT_EQ(detail.Status, 200);
  const auto tree = JsonReader::Parse(detail.Body);
  EXPECT_EQ(tree.AsObject().Find("description")->AsString(), "A castle.");
  const auto* photo = tree.AsObject().Find("photo");
  ASSERT_TRUE(photo != nullptr && photo->IsObject()) << detail.Body;
  EXPECT_EQ(photo->AsObject().Find("author")->AsString(), "Ann Smith") << detail.Body;
  EXPECT_EQ(photo->AsObject().Find("licence")->AsString(), "CC BY-SA 4.0") << detail.Body;
  EXPECT_NE(detail.Body.find("https://commons.wikimedia.org/wiki/File:Castle_One.jpg"),
            std::string::npos)
      << detail.Body;

  // The photo is served, and the seats' count of fetched photos shows it. A detail is answered
  // as soon as the file is in the cache, which is a moment before the download is counted, so
  // the count is awaited rather than read once.
  const auto image = test::HttpGet(port, "/api/photos/Q1");
  EXPECT_EQ(image.Status, 200);
  EXPECT_EQ(image.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(image.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(
      test::Eventually([&] { return Pois().AsObject().Find("photos")->NumberText() == "1"; }));
}

}  // namespace
}  // namespace aislewing::host
