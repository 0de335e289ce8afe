/*
 * Checks the guide text and guide photo routes over lambdas that stand in for the guide service. A
 * test sets the canned body, sends GETs and compares the answers, then reads the recorded
 * languages and indexes to see what the routes passed on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ContentRoutesFixture.hpp"
#include "api/GuideRoutes.hpp"

namespace aislewing::api::test {
namespace {

/// The two guide routes over a canned guide service.
class GuideRoutesTest : public ContentRoutesFixture {
 protected:
  GuideRoutesTest() {
    MapGuideRoutes(routes_,
                   GuideContent{
                       [this](std::string_view language) -> std::optional<destination::GuideBody> {
                         // Recorded before the answer is returned, so requests that end in 404 are
                         // listed too.
                         languages_.emplace_back(language);
                         return body_;
                       },
                       [this](std::int32_t index) -> std::optional<std::filesystem::path> {
                         indexes_.push_back(index);
                         // Index 0 is a real file, index 1 a path with no file behind it, and
                         // other indexes have no path.
                         if (index == 0) return temp_.Path() / "0.jpg";
                         if (index == 1) return temp_.Path() / "vanished.jpg";
                         return std::nullopt;
                       }});
  }

  std::optional<destination::GuideBody> body_;
  std::vector<std::string> languages_;
  std::vector<std::int32_t> indexes_;
};

TEST_F(GuideRoutesTest, BodyAnswersJsonInTheAskedLanguageOrAnEmptyNotFound) {
  const auto missing = Get("/api/guide");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "");
  EXPECT_FALSE(missing.Headers.Find("Content-Type"));

  body_ = destination::GuideBody{7, "Q64", "Berlin (de)", std::nullopt, "Land Berlin", {"Groß."},
                                 "Berlin", {}, {"Places: Wikidata, CC0 1.0"}};
  const auto found = Get("/api/guide?lang=de");
  EXPECT_EQ(found.Status, 200);
  EXPECT_EQ(found.Headers.Find("Content-Type"), "application/json; charset=utf-8");
  // The first piece needs the j delimiter: its text contains a closing parenthesis followed by a
  // quote, after "Berlin (de", which would end a plain raw string early.
  EXPECT_EQ(found.Body,
            R"j({"version":7,"cityId":"Q64","city":"Berlin (de)","country":null,)j"
            R"("region":"Land Berlin","overview":["Groß."],"article":"Berlin","parts":[],)"
            R"("attribution":["Places: Wikidata, CC0 1.0"]})");
  Get("/api/guide?lang=");
  EXPECT_EQ(languages_, (std::vector<std::string>{"en", "de", ""}));
}

TEST_F(GuideRoutesTest, PhotosAnswerTheCachedFileOrNotFoundNeverCached) {
  ExpectCachedPhoto(Get("/api/guide/photos/0"));
  for (const std::string target :
       {"/api/guide/photos/1", "/api/guide/photos/-1", "/api/guide/photos/2"}) {
    ExpectMissingPhoto(Get(target), target);
  }
  // The negative index reached the service too, so the route does no range check of its own before
  // asking.
  EXPECT_EQ(indexes_, (std::vector<std::int32_t>{0, 1, -1, 2}));
  // Not an integer: no route at all.
  EXPECT_FALSE(routes_.Match("GET", "/api/guide/photos/abc", std::nullopt).Route);
}

}  // namespace
}  // namespace aislewing::api::test
