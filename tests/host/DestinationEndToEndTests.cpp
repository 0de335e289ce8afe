#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/JsonReader.hpp"
#include "host/TestBridge.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;
using test::TestSocket;

/// The bridge with no source at first (so no flight plan), then the mock flight and its plan.
class DestinationEndToEnd : public ::testing::Test {
 protected:
  DestinationEndToEnd()
      : bridge([](const HttpRequest& request, std::stop_token) {
          if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) {
            return FakeHttpTransport::Response(200, test::AmsterdamPlaceAnswer());
          }
          if (request.Url == "https://commons.wikimedia.org/w/api.php") {
            return FakeHttpTransport::Response(200, test::CommonsPhotoAnswer());
          }
          if (request.Url.starts_with("https://upload.wikimedia.org/wikipedia/commons/")) {
            return FakeHttpTransport::Response(200, test::JpegFile());
          }
          return FakeHttpTransport::Failure(HttpErrorKind::Network, "offline");
        }) {}

  test::SourcelessBridge bridge;
  std::uint16_t port = bridge.port;
};

TEST_F(DestinationEndToEnd, SeatsSeeTheDestinationOnceAPlanIsSetAndCityWeatherFromTheStart) {
  TestSocket seat(port, "/ws");
  const auto snapshot = seat.Next();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->Type, "snapshot");
  EXPECT_TRUE(test::BodyOf(*snapshot).Find("destination")->IsNull()) << snapshot->Text;
  // The weather of cities along the route is never null, not even before the first report.
  const auto* weather = test::BodyOf(*snapshot).Find("cityWeather");
  ASSERT_TRUE(weather != nullptr && weather->IsObject()) << snapshot->Text;
  EXPECT_EQ(weather->AsObject().Find("count")->NumberText(), "0");
  const auto state = seat.WaitFor("state");
  ASSERT_TRUE(state);
  ASSERT_TRUE(test::BodyOf(*state).Find("cityWeather")->IsObject()) << state->Text;

  const auto none = test::HttpGet(port, "/api/destination");
  EXPECT_EQ(none.Status, 404);
  EXPECT_EQ(none.Body, "");

  // The mock flight brings its plan from Gdańsk to Amsterdam.
  const auto source = test::HttpExchange(port, "POST", "/api/admin/source",
                                         {{"Content-Type", "application/json"}},
                                         R"({"kind":"mock"})");
  ASSERT_EQ(source.Status, 200) << source.Body;
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    const auto next = seat.WaitFor("state", 2000ms);
    ASSERT_TRUE(next);
    const auto* destination = test::BodyOf(*next).Find("destination");
    seen = destination->IsObject() && destination->AsObject().Find("version") != nullptr;
  }
  EXPECT_TRUE(seen);

  // The knowledge base is asked at most once a second: the city comes after a few queries.
  std::string destination;
  ASSERT_TRUE(test::Eventually([&] {
    const auto answer = test::HttpGet(port, "/api/destination");
    destination = answer.Body;
    return answer.Status == 200 && destination.find(R"("photos":[])") == std::string::npos;
  }, 30s)) << destination;
  EXPECT_NE(destination.find(R"("photos":[{"index":0,"credit":{"author":"Ann Smith",)"
                             R"("licence":"CC BY-SA 4.0","sourceUrl":)"
                             R"("https://commons.wikimedia.org/wiki/File:Castle_One.jpg"}}])"),
            std::string::npos)
      << destination;
  const auto found = test::HttpGet(port, "/api/destination?lang=nl");
  ASSERT_EQ(found.Status, 200);
  EXPECT_EQ(found.Header("Content-Type"), "application/json; charset=utf-8");
  const auto body = JsonReader::Parse(found.Body);
  EXPECT_EQ(body.AsObject().Find("airportIcao")->AsString(), "EHAM") << found.Body;
  EXPECT_EQ(body.AsObject().Find("cityId")->AsString(), "Q9899") << found.Body;
  EXPECT_EQ(body.AsObject().Find("cityName")->AsString(), "Amsterdam") << found.Body;

  // The fetched photo is served from the cache, checked again each time it is shown.
  const auto photo = test::HttpGet(port, "/api/destination/photos/0");
  EXPECT_EQ(photo.Status, 200);
  EXPECT_EQ(photo.Body, test::JpegFile());
  EXPECT_EQ(photo.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(photo.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(photo.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(photo.Header("Last-Modified"));

  // No photo answers 404, never cached; an index that is no number matches no route.
  test::ExpectNoPhotos(port, "/api/destination/photos/", {"-1", "1", "5"});
}

}  // namespace
}  // namespace aislewing::host
