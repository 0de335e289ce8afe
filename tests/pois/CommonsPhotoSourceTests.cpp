/*
 * Checks the Wikimedia Commons photo source against a fake transport, from the exact form bodies
 * it posts to the candidates it reads out of the answers. The fixture chains transport, paced HTTP
 * and source on a manual clock, so a call that has to wait for its lane runs through Advancing,
 * which moves that clock. The static helpers for reading pages, cleaning text and replacing tags
 * are tested directly, without any request. Downloads are checked last, both for the addresses
 * they refuse and for the request they send.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "common/Regex.hpp"
#include "common/Text.hpp"
#include "pois/CommonsPhotoSource.hpp"
#include "pois/PoiSourceError.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::pois {
namespace {

using namespace std::chrono_literals;
using aislewing::test::FakeHttpTransport;

const std::string Api(CommonsPhotoSource::ApiUrl);

// The fixed fields of every image-information request, as sent.
const std::string InfoFields =
    "action=query&format=json&formatversion=2&maxlag=5&prop=imageinfo%7Ccategories"
    "&iiprop=size%7Cmime%7Curl%7Cextmetadata"
    "&iiextmetadatafilter=License%7CLicenseShortName%7CArtist%7CRestrictions"
    "&clcategories=Category%3AQuality%20images%7CCategory%3AFeatured%20pictures%20on%20Wikimedia"
    "%20Commons%7CCategory%3AValued%20images%20sorted%20by%20promotion%20date&cllimit=max";

// The search must come in already percent-encoded, since it is appended as it stands.
std::string SearchBody(const std::string& encodedSearch) {
  return InfoFields + "&generator=search&gsrnamespace=6&gsrlimit=20&gsrsearch=" + encodedSearch;
}

// The title goes into the JSON unescaped, so it must hold no quotes or backslashes. An index of 0
// serves tests that do not look at the relevance.
std::string Page(const std::string& title, int index = 0) {
  return R"({"title":")" + title + R"(","index":)" + std::to_string(index) +
         R"(,"imageinfo":[{"width":1600,"height":1200,"mime":"image/jpeg",)"
         R"("url":"https://upload.wikimedia.org/wikipedia/commons/a/ab/x.jpg"}]})";
}

std::string Pages(const std::vector<std::string>& pages) {
  std::string out = R"({"batchcomplete":true,"query":{"pages":[)";
  for (std::size_t i = 0; i < pages.size(); ++i) out += (i ? "," : "") + pages[i];
  return out + "]}}";
}

class CommonsPhotoSourceTest : public ::testing::Test {
 protected:
  /// Runs `work` on a thread of its own, moving the clock on whenever a lane waits.
  template <typename Work>
  auto Advancing(Work work) {
    // The work needs a thread of its own because a lane that sleeps on the manual clock wakes only
    // when somebody advances it; called directly, it would block the test for good. Time moves in
    // steps of 1 s and only while somebody sleeps. An exception from the work is rethrown by
    // get().
    auto result = std::async(std::launch::async, std::move(work));
    while (result.wait_for(0s) != std::future_status::ready) {
      if (clock_.Sleepers() > 0) clock_.Advance(1s);
      std::this_thread::yield();
    }
    return result.get();
  }
  void Answer(const std::string& body, const std::string& answer) {
    transport_->AnswerRequest(HttpMethod::Post, Api, body, FakeHttpTransport::Response(200, answer));
  }

  // The order of these members matters: http_ is built from the transport, clock and log, and
  // source_ from http_, so each must exist before its user and be destroyed after it.
  aislewing::test::ManualClock clock_;
  aislewing::test::CapturedLog log_;
  std::shared_ptr<FakeHttpTransport> transport_ = std::make_shared<FakeHttpTransport>();
  WikimediaHttp http_{transport_, clock_, std::nullopt, log_.MakeLogger()};
  CommonsPhotoSource source_{http_};
};

TEST_F(CommonsPhotoSourceTest, InfoAsksOnceForDistinctNamesInBatchesOfFifty) {
  // Three names with one repeated make two titles. B.jpg is reported missing and gets no entry in
  // the result, which leaves one. This call needs no Advancing, as it is the first request on its
  // lane.
  Answer(InfoFields + "&titles=File%3AA.jpg%7CFile%3AB.jpg",
         Pages({Page("File:A.jpg"), R"({"title":"File:B.jpg","missing":true})"}));
  const auto info = source_.InfoAsync({"A.jpg", "B.jpg", "A.jpg"}, {});
  ASSERT_EQ(transport_->Requests().size(), 1u);
  EXPECT_EQ(transport_->Requests()[0].ContentType, "application/x-www-form-urlencoded");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info.at("A.jpg").Width, 1600);
  // An empty list is answered without a request, so the count below stays at 1.
  EXPECT_TRUE(source_.InfoAsync({}, {}).empty());
  EXPECT_EQ(transport_->Requests().size(), 1u);

  transport_->SetFallback([](const HttpRequest&, std::stop_token) {
    return FakeHttpTransport::Response(200, "{}");
  });
  // 120 names split into batches of 50, 50 and 20: three requests after the one above, four in
  // all.
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back("F" + std::to_string(i) + ".jpg");
  Advancing([&] { return source_.InfoAsync(many, {}); });
  const auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::size_t> titles;
  // Index 0 is the earlier request for two names. Subtracting the percent signs of the fixed
  // fields leaves those of the titles: 50 names give 50 + 49 = 99, and the last 20 give 20 + 19 =
  // 39.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const std::string& body = requests[i].Body;
    titles.push_back(static_cast<std::size_t>(std::count(body.begin(), body.end(), '%')) -
                     std::count(InfoFields.begin(), InfoFields.end(), '%'));
  }
  // Each title adds "File%3A" and all but the first a "%7C".
  EXPECT_EQ(titles, (std::vector<std::size_t>{99, 99, 39}));
}

TEST_F(CommonsPhotoSourceTest, PagesBecomeCandidates) {
  // Four pages go in and two come out: an empty "imageinfo" and one that is absent both drop the
  // page. The first page has query strings on its addresses, markup in the artist and a null
  // restriction, none of which may show in the candidate.
  const std::string answer = Pages({
      R"({"title":"File:Tower at dusk.jpg","index":4,"imageinfo":[{"width":4000,"height":3000,)"
      R"("mime":"image/jpeg","url":"https://upload.wikimedia.org/wikipedia/commons/a/ab/T.jpg?x=1",)"
      R"("descriptionurl":"https://commons.wikimedia.org/wiki/File:T.jpg?uselang=en",)"
      R"("extmetadata":{"License":{"value":"cc-by-sa-4.0"},"LicenseShortName":{"value":"CC BY-SA 4.0"},)"
      R"("Artist":{"value":"<a href=\"/wiki/User:Ann\">Ann  Smith</a> , <i>own work</i>"},)"
      R"("Restrictions":{"value":null}}}],)"
      R"("categories":[{"ns":14,"title":"Category:Valued images sorted by promotion date"}]})",
      R"({"title":"Plain.jpg","imageinfo":[{"width":2.5,"height":"9"}],)"
      R"("categories":[{"title":"Category:Featured pictures on Wikimedia Commons"},)"
      R"({"title":"Category:Quality images"}]})",
      R"({"title":"File:NoInfo.jpg","imageinfo":[]})",
      R"({"title":"File:Missing.jpg"})",
  });
  const auto pages = CommonsPhotoSource::ReadPages(answer);
  ASSERT_EQ(pages.size(), 2u);
  PhotoCandidate tower;
  tower.File = "Tower at dusk.jpg";
  tower.Width = 4000;
  tower.Height = 3000;
  tower.Mime = "image/jpeg";
  tower.Url = "https://upload.wikimedia.org/wikipedia/commons/a/ab/T.jpg";
  tower.SourceUrl = "https://commons.wikimedia.org/wiki/File:T.jpg";
  tower.LicenceCode = "cc-by-sa-4.0";
  tower.Licence = "CC BY-SA 4.0";
  tower.Author = "Ann Smith, own work";
  // The "Valued images" category counts as quality but not as featured.
  tower.Quality = true;
  tower.Relevance = 4;
  EXPECT_EQ(pages[0], tower);
  PhotoCandidate plain;
  // A title without the "File:" prefix is kept whole. The width 2.5 and the height given as a
  // string are not taken as sizes, so both fields stay at their defaults.
  plain.File = "Plain.jpg";
  plain.Quality = true;
  plain.Featured = true;
  EXPECT_EQ(pages[1], plain);

  // An error answer that is valid JSON means no pages, while a body that is not JSON at all
  // throws.
  EXPECT_TRUE(CommonsPhotoSource::ReadPages(R"({"error":{"code":"maxlag"}})").empty());
  EXPECT_THROW(CommonsPhotoSource::ReadPages("<html>"), PoiSourceError);
}

TEST(CommonsPhotoSourceText, CleanTextMakesOneShortLine) {
  const std::string a117(117, 'a');
  const std::string a116(116, 'a');
  // A null result means that nothing readable is left, as with tags around blanks only. Spaces
  // before a comma or semicolon go, also when they come from an entity; character numbers that are
  // no valid code point become U+FFFD; a "<" that is never closed stays. Text of 120 units passes
  // whole, while 150 are cut to 117 and an ellipsis.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {" \n ", std::nullopt},
      {"<span class=\"x\"></span> <br/>", std::nullopt},
      {"<a href=\"x\">Jan  Kowalski</a> , <i>own work</i>", "Jan Kowalski, own work"},
      {"Tom &amp; Jerry&nbsp;; &quot;Q&quot;", "Tom & Jerry; \"Q\""},
      {"&#0;&#xD800;&#x110000;", "\uFFFD\uFFFD\uFFFD"},
      {"a < b and c", "a < b and c"},
      {"x <<< y", "x <<< y"},
      {std::string(150, 'a'), a117 + "\u2026"},
      {std::string(120, 'a'), std::string(120, 'a')},
      // The cut never splits a surrogate pair: 116 units and the pair would be 118.
      {a116 + "\U0001F600" + std::string(10, 'b'), a116 + "\u2026"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(CommonsPhotoSource::CleanText(text), expected) << text.value_or("(null)");
  }
}

TEST(CommonsPhotoSourceText, TagScannerAgreesWithThePattern) {
  // The pattern is the reference for the hand-written scanner. Since [^>] also matches "<" and
  // line breaks, "<<a>" is one tag and becomes a single space.
  const Regex tags("<[^>]*>");
  // The fixed seed makes every run try the same texts. Lengths of 0 to 11 over five characters
  // make nested, unclosed and empty tags frequent.
  std::mt19937 random(21);
  const std::string alphabet = "<>a \n";
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 12, ' ');
    for (auto& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(CommonsPhotoSource::ReplaceTags(text), tags.Replace(text, " ")) << text;
  }
}

TEST_F(CommonsPhotoSourceTest, SearchTopsUpFromTheCategoryWithoutRepeats) {
  // Three results are too few, so the category is searched as well, with the quotes inside its
  // name removed. B.jpg comes back a second time and is dropped. D.jpg has index 2 there and gets
  // 20 + 2 = 22, which ranks it behind what the first search can return with its limit of 20.
  const std::string depicts =
      SearchBody("haswbstatement%3AP180%3DQ42%20-haswbstatement%3AP180%3DQ5%20filetype%3Abitmap");
  Answer(depicts, Pages({Page("File:A.jpg", 1), Page("File:B.jpg", 2), Page("File:C.jpg", 3)}));
  Answer(SearchBody("incategory%3A%22Old%20Town%22%20filetype%3Abitmap"),
         Pages({Page("File:B.jpg", 1), Page("File:D.jpg", 2)}));
  const auto found =
      Advancing([&] { return source_.SearchAsync("Q42", std::string("Old \"Town\""), {}); });
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[3].File, "D.jpg");
  EXPECT_EQ(found[3].Relevance, 22);
  EXPECT_EQ(found[2].Relevance, 3);

  // No category, or a blank one: the depicts search only.
  EXPECT_EQ(Advancing([&] { return source_.SearchAsync("Q42", std::nullopt, {}); }).size(), 3u);
  EXPECT_EQ(Advancing([&] { return source_.SearchAsync("Q42", std::string(" "), {}); }).size(), 3u);
  const auto before = transport_->Requests().size();
  // An id must be a capital Q followed by digits only. Anything else gives an empty result before
  // a request is made, even with a usable category.
  for (const char* id : {"q42", "Q42a", ""}) {
    EXPECT_TRUE(source_.SearchAsync(id, std::string("Old Town"), {}).empty());
  }
  EXPECT_EQ(transport_->Requests().size(), before);
}

TEST_F(CommonsPhotoSourceTest, SearchWithEnoughResultsMakesOneRequest) {
  // Five results are enough: the category is given but not searched.
  Answer(SearchBody("haswbstatement%3AP180%3DQ7%20-haswbstatement%3AP180%3DQ5%20filetype%3Abitmap"),
         Pages({Page("File:A.jpg"), Page("File:B.jpg"), Page("File:C.jpg"), Page("File:D.jpg"),
                Page("File:E.jpg")}));
  EXPECT_EQ(source_.SearchAsync("Q7", std::string("Somewhere"), {}).size(), 5u);
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

TEST_F(CommonsPhotoSourceTest, DownloadsOnlyFromTheFileHost) {
  // The whole origin has to match: these fail on the scheme, on another host, on a host that
  // merely begins with the right name, and on a port. The check comes before sending, so the
  // transport sees none of them.
  for (const char* address :
       {"http://upload.wikimedia.org/wikipedia/commons/a/ab/A.jpg",
        "https://example.org/wikipedia/commons/a/ab/A.jpg",
        "https://upload.wikimedia.org.example.org/A.jpg", "https://upload.wikimedia.org:8443/A.jpg",
        "file:///etc/passwd", "not an address"}) {
    try {
      source_.DownloadAsync(address, {});
      ADD_FAILURE() << address;
    } catch (const PoiSourceError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Not a Commons file: ") + address);
      EXPECT_TRUE(e.Error().Kind == PacedErrorKind::InvalidRequest);
    }
  }
  EXPECT_TRUE(transport_->Requests().empty());

  const std::string good = "https://upload.wikimedia.org/wikipedia/commons/a/ab/A.jpg";
  transport_->AnswerUrl(good, FakeHttpTransport::Response(200, "\xFF\xD8 bytes"));
  EXPECT_EQ(source_.DownloadAsync(good, {}), "\xFF\xD8 bytes");
  // Index 0 is this download, because the refused addresses above sent nothing.
  const auto sent = transport_->Requests().at(0);
  EXPECT_EQ(sent.Method, HttpMethod::Get);
  EXPECT_EQ(sent.Headers.Find("Accept"), "image/jpeg");
  EXPECT_EQ(sent.MaxResponseBytes, CommonsPhotoSource::MaxDownloadBytes);

  const std::string gone = "https://upload.wikimedia.org/wikipedia/commons/a/ab/Gone.jpg";
  transport_->AnswerUrl(gone, FakeHttpTransport::Response(404, ""));
  try {
    Advancing([&] { return source_.DownloadAsync(gone, {}); });
    ADD_FAILURE() << "no failure";
  } catch (const PoiSourceError& e) {
    EXPECT_EQ(e.Error().Status, 404);
  }
}

}  // namespace
}  // namespace aislewing::pois
