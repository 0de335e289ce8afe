/*
 * Checks the destination, city weather and branding logo routes over lambdas that stand in for the
 * services. The constructor maps the routes once; a test then sets the canned body if it needs
 * one, sends a GET and inspects the result. The lambdas also record the language or slot they were
 * given, which shows what the routes pass on to the services.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/BrandingRoutes.hpp"
#include "api/DestinationRoutes.hpp"
#include "ContentRoutesFixture.hpp"

namespace aislewing::api::test {
namespace {

/// The three routes over canned service answers.
class DestinationRoutesTest : public ContentRoutesFixture {
 protected:
  DestinationRoutesTest() {
    // The lambdas capture the fixture and read body_ when called, so a test can change the answer
    // after the routes are mapped.
    MapDestinationRoutes(
        routes_, DestinationContent{
                     [this](std::string_view language) -> std::optional<destination::DestinationBody> {
                       languages_.emplace_back(language);
                       return body_;
                     },
                     [this](std::int32_t index) -> std::optional<std::filesystem::path> {
                       // Two kinds of miss: index 1 names a file that was never written, while
                       // other indexes have no path at all. The route has to answer 404 to both.
                       if (index == 0) return temp_.Path() / "0.jpg";
                       if (index == 1) return temp_.Path() / "vanished.jpg";
                       return std::nullopt;
                     },
                     [this](std::string_view language) {
                       languages_.emplace_back(language);
                       return destination::CityWeatherBody{12, {}, {}};
                     }});
    std::ofstream(temp_.Path() / "logo.img", std::ios::binary) << "png bytes";
    MapBrandingRoutes(routes_, [this](std::string_view slot) {
      using Answer = ife::BrandingAssetService::LogoFileAnswer;
      slots_.emplace_back(slot);
      if (slot == "full") return Answer{true, temp_.Path() / "logo.img", "image/png"};
      // The file exists here, so only the stored type can turn this slot into a miss.
      if (slot == "mono") return Answer{true, temp_.Path() / "logo.img", "text/html"};
      if (slot == "symbol") return Answer{true, temp_.Path() / "vanished.img", "image/gif"};
      // Slots are compared exactly, so "Full" ends up here although "full" has a logo.
      return Answer{};
    });
  }

  std::optional<destination::DestinationBody> body_;
  std::vector<std::string> languages_;
  std::vector<std::string> slots_;
};

TEST_F(DestinationRoutesTest, BodiesAnswerJsonOrAnEmptyNotFound) {
  const auto missing = Get("/api/destination");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "");

  // Unset values are written as null and empty lists as [], so the keys are present either way.
  // The angle brackets in the name come out unescaped.
  body_ = destination::DestinationBody{3, "EDDF", "Frankfurt <Main>", {}, {}, {}, {}, {}, {}, {}};
  const auto found = Get("/api/destination?lang=de");
  EXPECT_EQ(found.Status, 200);
  EXPECT_EQ(found.Headers.Find("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(found.Body,
            R"({"version":3,"airportIcao":"EDDF","airportName":"Frankfurt <Main>","cityId":null,)"
            R"("cityName":null,"country":null,"weather":null,"photos":[],"attribution":[],)"
            R"("originWeather":null})");

  // An empty lang reaches the service as an empty string; only a missing one becomes "en". The
  // list below holds all four requests, including the first, which answered 404.
  const auto cities = Get("/api/weather/cities?lang=");
  EXPECT_EQ(cities.Status, 200);
  EXPECT_EQ(cities.Body, R"({"version":12,"cities":[],"attribution":[]})");
  Get("/api/weather/cities");
  EXPECT_EQ(languages_, (std::vector<std::string>{"en", "de", "", "en"}));
}

TEST_F(DestinationRoutesTest, PhotosAnswerTheCachedFileOrNotFoundNeverCached) {
  ExpectCachedPhoto(Get("/api/destination/photos/0"));
  // Index -1 is still an integer, so it matches the route and the miss comes from the service's
  // answer, as it does for 7.
  for (const std::string target :
       {"/api/destination/photos/1", "/api/destination/photos/-1", "/api/destination/photos/7"}) {
    ExpectMissingPhoto(Get(target), target);
  }
  // Not an integer: no route at all.
  EXPECT_FALSE(routes_.Match("GET", "/api/destination/photos/abc", std::nullopt).Route);
}

TEST_F(DestinationRoutesTest, LogosAnswerTheCachedImageWithItsStoredTypeOrNotFound) {
  // The second target adds a query, which must change neither the slot nor the answer.
  for (const std::string target : {"/api/branding/logos/full", "/api/branding/logos/full?f=a&c=1"}) {
    const auto logo = Get(target);
    EXPECT_EQ(logo.Status, 200) << target;
    EXPECT_EQ(logo.Headers.Find("Content-Type"), "image/png");
    EXPECT_EQ(logo.Headers.Find("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(logo.Headers.Find("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(logo.ContentLength(), std::string("png bytes").size());
  }
  // A stored type outside the raster images, a vanished file and an unknown slot are all misses.
  for (const std::string target :
       {"/api/branding/logos/mono", "/api/branding/logos/symbol", "/api/branding/logos/Full"}) {
    const auto missing = Get(target);
    EXPECT_EQ(missing.Status, 404) << target;
    EXPECT_EQ(missing.Headers.Find("Cache-Control"), "no-store") << target;
    EXPECT_EQ(missing.Headers.Find("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(missing.Body, "") << target;
  }
  // "Full" was the last slot requested in the loop above, so it is the last one recorded.
  EXPECT_EQ(slots_.back(), "Full") << "the slot goes to the service as written";
}

}  // namespace
}  // namespace aislewing::api::test
