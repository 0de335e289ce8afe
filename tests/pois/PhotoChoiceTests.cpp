/*
 * Checks the static rules by which PhotoService judges and picks photos; no service object, clock
 * or source is needed. The tests start from Photo, which returns a free JPEG on the file host, and
 * change the fields under test, so a different answer can be put down to that change. Licence and
 * usability come first, then the score, which Best and PickSeveral use to rank, and last the
 * thumbnail address and stored record made from a chosen photo. Many inputs sit right on a limit,
 * so changing a limit or weight means reworking the numbers here.
 */
#include <gtest/gtest.h>

#include "pois/PhotoService.hpp"

namespace aislewing::pois {
namespace {

const std::string Prefix(PhotoService::RenditionPrefix);

// The defaults pass the licence, type and host checks, so only the size decides whether the result
// is usable. Author stays unset.
PhotoCandidate Photo(std::string file, std::int32_t width, std::int32_t height) {
  PhotoCandidate c;
  c.File = std::move(file);
  c.Width = width;
  c.Height = height;
  c.Mime = "image/jpeg";
  // Reads c.File, since the parameter was moved from above.
  c.Url = Prefix + "a/ab/" + c.File;
  c.SourceUrl = "https://commons.wikimedia.org/wiki/File:" + c.File;
  c.LicenceCode = "cc-by-sa-4.0";
  c.Licence = "CC BY-SA 4.0";
  return c;
}

TEST(PhotoChoice, FreeLicenceFollowsTheCodeAndRefusalsAlwaysWin) {
  struct Case {
    std::optional<std::string> Code, Name, Restrictions;
    bool Free;
  };
  // A code and a name can both refuse: "cc-by-4.0" alone would pass, but the name "CC BY-NC 4.0"
  // turns it down. Without a code the name decides. Exact forms matter, as "cc0" passes and
  // "cc0-1.0" doesn't. A personality rights restriction refuses even "pd-old", while "trademarked"
  // leaves "pd-self" free.
  const Case cases[] = {
      {"cc-by-sa-4.0", "CC BY-SA 4.0", {}, true},
      {"cc-by-nc-sa-2.0", {}, {}, false},
      {"cc-by-4.0", "CC BY-NC 4.0", {}, false},
      {{}, "Public domain", {}, true},
      {{}, "CC0", {}, true},
      {{}, "CC BY 2.0", {}, true},
      {{}, "Attribution", {}, false},
      {"pd-old", {}, "Personality rights", false},
      {"cc0", {}, {}, true},
      {"cc0-1.0", {}, {}, false},
      {"gfdl", {}, {}, false},
      {{}, {}, {}, false},
      {"CC-BY-ND-3.0", {}, {}, false},
      {"cc-by-4.0", "CC BY 4.0 nd", {}, false},
      {"cc-by-4.0", "Brandt", {}, true},  // "nd" inside a word is no mark
      {"pd-self", {}, "trademarked", true},
  };
  for (const auto& c : cases) {
    PhotoCandidate candidate = Photo("A.jpg", 1000, 800);
    candidate.LicenceCode = c.Code;
    candidate.Licence = c.Name;
    candidate.Restrictions = c.Restrictions;
    EXPECT_EQ(PhotoService::FreeLicence(candidate), c.Free)
        << c.Code.value_or("-") << " / " << c.Name.value_or("-");
  }
}

TEST(PhotoChoice, UsableNeedsAFreeLargeEnoughJpegOnTheFileHost) {
  struct Case {
    std::int32_t Width, Height;
    std::string Mime, Url;
    bool Usable;
  };
  const std::string url = Prefix + "a/ab/A.jpg";
  // The first row sits on both lower limits, 800 wide and 450 high, and passes. The later rows
  // each break one condition: a pixel too few, another type, another host, or plain http.
  const Case cases[] = {
      {800, 450, "image/jpeg", url, true},
      {799, 450, "image/jpeg", url, false},
      {800, 449, "image/jpeg", url, false},
      {800, 450, "image/png", url, false},
      {800, 450, "image/jpeg", "https://example.org/wikipedia/commons/a/ab/A.jpg", false},
      {800, 450, "image/jpeg", "http://upload.wikimedia.org/wikipedia/commons/a/ab/A.jpg", false},
  };
  for (const auto& c : cases) {
    PhotoCandidate candidate = Photo("A.jpg", c.Width, c.Height);
    candidate.Mime = c.Mime;
    candidate.Url = c.Url;
    EXPECT_EQ(PhotoService::Usable(candidate), c.Usable) << c.Width << "x" << c.Height << c.Url;
  }
  // Size, type and host all pass here, so the refusal can only come from the licence.
  PhotoCandidate refused = Photo("A.jpg", 800, 450);
  refused.LicenceCode = "gfdl";
  EXPECT_FALSE(PhotoService::Usable(refused));
}

TEST(PhotoChoice, LandscapeAndScore) {
  // The limit is a width of 1.15 times the height, and it is inclusive: 1150 by 1000 passes and
  // 1149 by 1000 doesn't.
  EXPECT_TRUE(PhotoService::IsLandscape(Photo("A", 1150, 1000)));
  EXPECT_FALSE(PhotoService::IsLandscape(Photo("A", 1149, 1000)));

  PhotoCandidate featured = Photo("A", 4000, 3000);
  featured.Featured = true;
  featured.Quality = true;  // featured wins; the bonuses do not add up
  EXPECT_DOUBLE_EQ(PhotoService::Score(featured, true), 185);
  // The expected values fit width / 400 plus 100 for a landscape. Here that is 2.56 + 100, which
  // leaves 47 for the quality mark and the relevance of 3 together. The square D below gets 900 /
  // 400 = 2.25 and nothing more.
  PhotoCandidate ranked = Photo("B", 1024, 768);
  ranked.Quality = true;
  ranked.Relevance = 3;
  EXPECT_DOUBLE_EQ(PhotoService::Score(ranked, false), 149.56);
  EXPECT_DOUBLE_EQ(PhotoService::Score(Photo("C", 1000, 0), false), 102.5);  // height taken as 1
  EXPECT_DOUBLE_EQ(PhotoService::Score(Photo("D", 900, 900), false), 2.25);
}

TEST(PhotoChoice, BestPrefersOwnAmongEqualsAndSkipsUnusable) {
  const std::vector<PhotoCandidate> own{Photo("Own.jpg", 1600, 1200)};
  PhotoCandidate searchEqual = Photo("Search.jpg", 1600, 1200);
  // Both photos have the same size and no award, so this relevance stands in for what being an own
  // photo adds.
  searchEqual.Relevance = -15;  // equal score to the own one
  const std::vector<PhotoCandidate> search{searchEqual};
  EXPECT_EQ(PhotoService::Best(own, &search)->File, "Own.jpg");

  PhotoCandidate better = Photo("Better.jpg", 1600, 1200);
  better.Featured = true;
  const std::vector<PhotoCandidate> withBetter{better};
  EXPECT_EQ(PhotoService::Best(own, &withBetter)->File, "Better.jpg");

  PhotoCandidate tiny = Photo("Tiny.jpg", 100, 100);
  // With its one candidate under the minimum size, Best returns nothing instead of the least bad
  // photo.
  EXPECT_EQ(PhotoService::Best({tiny}, nullptr), std::nullopt);
}

TEST(PhotoChoice, PickSeveralTakesDistinctLandscapesElseTheSingleBest) {
  // Twin is in both lists but may be picked once. At 1600 by 1000 it is as wide as A and also a
  // landscape, hence the tie.
  PhotoCandidate twin = Photo("Twin.jpg", 1600, 1000);
  const std::vector<PhotoCandidate> own{Photo("A.jpg", 1600, 1200), twin,
                                        Photo("Portrait.jpg", 1000, 1500)};
  const std::vector<PhotoCandidate> search{Photo("B.jpg", 2000, 1200), twin};
  const auto picked = PhotoService::PickSeveral(own, &search, 5);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0].File, "A.jpg");  // equal to Twin's score: own order decides
  EXPECT_EQ(picked[1].File, "Twin.jpg");
  // B is wider than the other two, yet it comes last because it was found by search and they are
  // own photos.
  EXPECT_EQ(picked[2].File, "B.jpg");
  EXPECT_EQ(PhotoService::PickSeveral(own, &search, 2).size(), 2u);

  // Neither photo is a landscape, so a single one comes back although five were allowed. The wider
  // P2 wins.
  const std::vector<PhotoCandidate> portraits{Photo("P1.jpg", 900, 1600),
                                              Photo("P2.jpg", 1000, 1000)};
  const auto single = PhotoService::PickSeveral(portraits, nullptr, 5);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].File, "P2.jpg");
  EXPECT_TRUE(PhotoService::PickSeveral({}, nullptr, 5).empty());
}

TEST(PhotoChoice, ThumbUrlAndRecord) {
  const std::string full = Prefix + "a/ab/Tower.jpg";
  // The file name appears twice in a thumbnail address: as a folder, and after the width.
  EXPECT_EQ(PhotoService::ThumbUrl(full, 4000, 960), Prefix + "thumb/a/ab/Tower.jpg/960px-Tower.jpg");
  // A thumbnail is used only when the original is wider than the wanted width. At 900 or exactly
  // 960 the full address comes back, as it does for an address outside the prefix.
  EXPECT_EQ(PhotoService::ThumbUrl(full, 900, 960), full);
  EXPECT_EQ(PhotoService::ThumbUrl(full, 960, 960), full);
  EXPECT_EQ(PhotoService::ThumbUrl("https://example.org/a/ab/Tower.jpg", 4000, 500),
            "https://example.org/a/ab/Tower.jpg");

  PhotoCandidate candidate = Photo("Tower.jpg", 4000, 3000);
  candidate.Author = "Ann";
  // With no licence name the record falls back to the code, and with neither it holds an empty
  // string.
  candidate.Licence.reset();
  EXPECT_EQ(PhotoService::ToRecord(candidate, 500),
            (PhotoRecord{"Tower.jpg", Prefix + "thumb/a/ab/Tower.jpg/500px-Tower.jpg", 4000, 3000,
                         "Ann", "cc-by-sa-4.0", candidate.SourceUrl}));
  candidate.LicenceCode.reset();
  EXPECT_EQ(PhotoService::ToRecord(candidate, 500).Licence, "");
}

}  // namespace
}  // namespace aislewing::pois
