/*
 * Runs BrandingAssetService against a scripted photo source, a hand-moved clock and a temporary
 * cache folder. Update takes a branding id and its values, ReadLogos picks the file for each slot,
 * and a background run asks for the files' details, refuses or downloads them, and stores images
 * beside an index.json that later instances read. Body, LogoFile and Credits show the result, and
 * the version in Body rises on an accepted update and again when its fetch ends. Tests call
 * WaitIdle, or WaitForSleepers when a retry is pending, because the run goes on after Update
 * returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Json.hpp"
#include "common/JsonReader.hpp"
#include "ife/BrandingAssetService.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PhotoTestSupport.hpp"
#include "pois/PoiSourceError.hpp"
#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

using namespace std::chrono_literals;
using pois::PhotoCandidate;
using pois::test::Answered;
using pois::test::FakePhotoSource;

constexpr std::int32_t StartVersion = 100;
const std::string Png = std::string("\x89PNG\r\n\x1a\n", 8) + "logo";

JsonObject Values(std::string_view json) {
  return JsonReader::Parse(json).AsObject();
}

/// Branding values naming `file` ("File:" form) in each of `slots`.
JsonObject Logos(const std::vector<std::pair<std::string, std::string>>& slots) {
  // Opens two objects, closed by the final "}}". Names go in unescaped, so they must hold no
  // quotes or backslashes.
  std::string json = R"({"logos":{)";
  const char* separator = "";
  for (const auto& [slot, file] : slots) {
    json += separator + ("\"" + slot + R"(":{"commonsFile":")" + file + "\"}");
    separator = ",";
  }
  return Values(json + "}}");
}

/// A free PNG logo on the upload host, `width` x `height`.
PhotoCandidate Logo(std::string file, std::int32_t width = 400, std::int32_t height = 200) {
  PhotoCandidate c = pois::test::Candidate(std::move(file), width, height);
  c.Mime = "image/png";
  return c;
}

TEST(BrandingAssetService, SlotsComeOnlyFromFileTextsOfTheKnownSlots) {
  struct Case {
    std::string Json;
    std::vector<std::pair<std::string, std::string>> Expected;
  };
  // The prefix must be exactly "File:" with a name behind it, and underscores turn into spaces, so
  // KLM_logo.svg and KLM logo.svg are one file. Values of another type and unknown slots, "Full"
  // included, are passed over without an error.
  const std::vector<Case> cases = {
      {R"({})", {}},
      {R"({"logos":[]})", {}},
      {R"({"logos":{"full":{"commonsFile":"File:KLM_logo.svg"}}})", {{"full", "KLM logo.svg"}}},
      {R"({"logos":{"full":{"commonsFile":"file:KLM.svg"}}})", {}},
      {R"({"logos":{"full":{"commonsFile":"File:"}}})", {}},
      {R"({"logos":{"full":{"commonsFile":"File:a"}}})", {{"full", "a"}}},
      {R"({"logos":{"full":{"commonsFile":42},"mono":"File:x.png"}})", {}},
      {R"({"logos":{"Full":{"commonsFile":"File:x.png"},"tail":{"commonsFile":"File:y.png"}}})",
       {}},
      // Slot order, whatever the values' order.
      {R"({"logos":{"programme":{"commonsFile":"File:p.png"},"symbol":{"commonsFile":"File:s.png"}}})",
       {{"symbol", "s.png"}, {"programme", "p.png"}}},
  };
  for (const auto& c : cases) {
    const JsonObject values = Values(c.Json);
    const auto slots = BrandingAssetService::ReadLogos(&values);
    std::vector<std::pair<std::string, std::string>> got(slots.begin(), slots.end());
    EXPECT_EQ(got, c.Expected) << c.Json;
  }
  EXPECT_TRUE(BrandingAssetService::ReadLogos(nullptr).empty());
}

TEST(BrandingAssetService, WideAndSvgFilesComeAsThumbnailsOfTheirStoredSize) {
  const std::string base = "https://upload.wikimedia.org/wikipedia/commons/";
  struct Case {
    std::string Url;
    std::int32_t Width, Height;
    std::string Download;
    std::int32_t StoredWidth, StoredHeight;
  };
  // The 400-wide PNG is taken as it is; wider files and SVGs, even narrow ones, come as a 500-wide
  // thumbnail with the height scaled to match: 300 * 500 / 1000 = 150. Height 301 gives 150.5 and
  // so 150, while 303 gives 151.5 and so 152. The tall SVG would come to five times the 32-bit
  // maximum and is held at that maximum, and width 0 gives 0 x 0 instead of a division by zero.
  // The other host's address stays unchanged, though its stored size is still scaled.
  const std::vector<Case> cases = {
      {base + "a/ab/Logo.png", 400, 200, base + "a/ab/Logo.png", 400, 200},
      {base + "a/ab/Logo.png", 1000, 300, base + "thumb/a/ab/Logo.png/500px-Logo.png", 500, 150},
      {base + "c/cd/Logo.SVG", 100, 50, base + "thumb/c/cd/Logo.SVG/500px-Logo.SVG.png", 500, 250},
      // Halves go to the even neighbour.
      {base + "a/ab/W.png", 1000, 301, base + "thumb/a/ab/W.png/500px-W.png", 500, 150},
      {base + "a/ab/W.png", 1000, 303, base + "thumb/a/ab/W.png/500px-W.png", 500, 152},
      {base + "a/ab/Tall.svg", 100, 2147483647, base + "thumb/a/ab/Tall.svg/500px-Tall.svg.png",
       500, 2147483647},
      {"https://example.org/wikipedia/commons/a/ab/Logo.png", 1000, 300,
       "https://example.org/wikipedia/commons/a/ab/Logo.png", 500, 150},
      {base + "x/xy/Zero.svg", 0, 0, base + "thumb/x/xy/Zero.svg/500px-Zero.svg.png", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BrandingAssetService::ThumbUrl(c.Url, c.Width, 500), c.Download) << c.Url;
    PhotoCandidate candidate;
    candidate.Url = c.Url;
    candidate.Width = c.Width;
    candidate.Height = c.Height;
    EXPECT_EQ(BrandingAssetService::StoredSize(candidate),
              std::make_pair(c.StoredWidth, c.StoredHeight))
        << c.Url << " " << c.Width << "x" << c.Height;
  }
}

TEST(BrandingAssetService, ContentTypeComesFromTheFirstBytes) {
  // The PNG, JPEG and GIF signatures also appear one byte short and must then fail. RIFF alone
  // isn't enough, as WAVE files start with it too. SVG text has no accepted type, which fits with
  // ThumbUrl asking for SVGs as PNG thumbnails. The explicit lengths keep the zero bytes inside
  // the RIFF header, where a plain literal would end.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {Png, "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {std::string("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string("\xFF\xD8", 2), std::nullopt},
      {"GIF89a", "image/gif"},
      {"GIF89", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(BrandingAssetService::SniffContentType(bytes), expected) << bytes;
  }
}

// Holds what outlives a service: the folder, clock, source and log. A test can therefore drop one
// service and make another on the same cache, as after a restart.
class BrandingAssetServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<BrandingAssetService> Make() {
    return std::make_unique<BrandingAssetService>(source_, folder_.Path() / "branding", clock_,
                                                  StartVersion, log_.MakeLogger());
  }
  // Registers the bytes under the address ThumbUrl gives for a width of 500, the one the service
  // asks for; for a 400-wide logo that is its own address.
  void Offer(const PhotoCandidate& candidate, const std::string& bytes = Png) {
    source_.AddInfo(candidate);
    source_.AddDownload(BrandingAssetService::ThumbUrl(candidate.Url, candidate.Width, 500), bytes);
  }
  std::string Index() const { return test::ReadFile(folder_.Path() / "branding" / "index.json"); }

  test::TempDir folder_;
  test::ManualClock clock_;
  FakePhotoSource source_;
  test::CapturedLog log_;
};

TEST_F(BrandingAssetServiceTest, OneFileInTwoSlotsIsFetchedOnceAndServedFromTheCache) {
  Offer(Logo("KLM logo.png"));
  auto service = Make();
  // Both spellings name one file, so two slots lead to one details request and one download.
  const JsonObject values = Logos({{"full", "File:KLM_logo.png"}, {"mono", "File:KLM logo.png"}});
  service->Update("klm", &values);
  EXPECT_TRUE(service->Body().Loading);
  service->WaitIdle();

  EXPECT_EQ(source_.Calls(),
            (std::vector<std::string>{"info 1", "download " + Logo("KLM logo.png").Url}));
  const auto body = service->Body();
  EXPECT_EQ(body.Version, StartVersion + 2) << "the update, then the end of the fetch";
  EXPECT_EQ(body.BrandingId, "klm");
  EXPECT_FALSE(body.Loading);
  ASSERT_EQ(body.Logos.size(), 2U);
  // The f parameter is the percent-encoded file name and c is the check time in Unix seconds:
  // 1717243200 is 2024-06-01 12:00:00 UTC, the same instant as Checked in the index.
  EXPECT_EQ(
      body.Logos[0],
      (BrandingLogo{"full", "/api/branding/logos/full?f=KLM%20logo.png&c=1717243200", 400, 200,
                    pois::PhotoCredit{"Author of KLM logo.png", "CC BY 4.0",
                                      "https://commons.wikimedia.org/wiki/File:KLM logo.png"},
                    false}));
  EXPECT_EQ(body.Logos[1].Slot, "mono");
  EXPECT_EQ(Index(), R"({"KLM logo.png":{"Record":{"File":"KLM logo.png","Width":400,"Height":200,)"
                     R"("Author":"Author of KLM logo.png","Licence":"CC BY 4.0",)"
                     R"("SourceUrl":"https://commons.wikimedia.org/wiki/File:KLM logo.png",)"
                     R"("Trademarked":false,"ContentType":"image/png",)"
                     R"("Checked":"2024-06-01T12:00:00+00:00"},"Refused":null,)"
                     R"("Checked":"2024-06-01T12:00:00+00:00"}})");

  const auto file = service->LogoFile("mono");
  EXPECT_TRUE(file.Found);
  EXPECT_EQ(file.ContentType, "image/png");
  EXPECT_EQ(test::ReadFile(*file.Path), Png);
  EXPECT_EQ(file.Path->filename().string().size(), 24U + 4U);
  EXPECT_FALSE(service->LogoFile("Mono").Found) << "slots are exact";
  EXPECT_FALSE(service->LogoFile("symbol").Found);
  // Counted by slot: the one file is credited twice.
  EXPECT_EQ(service->Credits().size(), 2U);

  // The same branding again changes nothing, not even the version.
  service->Update("klm", &values);
  service->WaitIdle();
  EXPECT_EQ(service->Body().Version, StartVersion + 2);
  EXPECT_EQ(source_.Calls().size(), 2U);

  // A restart serves the cache without asking the repository again.
  service.reset();
  auto again = Make();
  again->Update("klm", &values);
  again->WaitIdle();
  EXPECT_EQ(again->Body().Logos.size(), 2U);
  // Nothing needs fetching after the restart, so the version rises once, for the update alone.
  EXPECT_EQ(again->Body().Version, StartVersion + 1);
  EXPECT_EQ(source_.Calls().size(), 2U);
}

TEST_F(BrandingAssetServiceTest, RefusedFilesNameTheirReasonAndAreNotListed) {
  PhotoCandidate nonCommercial = Logo("NC.png");
  nonCommercial.LicenceCode = "cc-by-nc-4.0";
  nonCommercial.Licence = "CC BY-NC 4.0";
  PhotoCandidate unnamed = Logo("Unnamed.png");
  // With both the code and the name gone the log says "none given": a licence that isn't stated
  // counts as not allowed.
  unnamed.LicenceCode.reset();
  unnamed.Licence.reset();
  PhotoCandidate foreign = Logo("Foreign.png");
  foreign.Url = "https://example.org/wikipedia/commons/a/ab/Foreign.png";
  PhotoCandidate trademark = Logo("Mark.png");
  // The odd capitals show that the restriction is matched without regard to case.
  trademark.Restrictions = "TradeMarked";
  for (const auto& candidate : {nonCommercial, unnamed, foreign, trademark}) Offer(candidate);
  auto service = Make();
  const JsonObject values = Logos({{"full", "File:NC.png"},
                                   {"symbol", "File:Unnamed.png"},
                                   {"mono", "File:Foreign.png"},
                                   {"programme", "File:Missing.png"}});
  service->Update("x", &values);
  service->WaitIdle();

  EXPECT_TRUE(service->Body().Logos.empty());
  for (const std::string line :
       {"Branding image NC.png has a licence that doesn't allow commercial use (CC BY-NC 4.0, "
        "BR-32); the GUI's own artwork is shown instead (BR-12).",
        "Branding image Unnamed.png has a licence that doesn't allow commercial use (none "
        "given, BR-32); the GUI's own artwork is shown instead (BR-12).",
        "Branding image Foreign.png isn't served by Wikimedia Commons; the GUI's own artwork "
        "is shown instead (BR-12).",
        "Branding image Missing.png isn't on Wikimedia Commons; the GUI's own artwork is shown "
        "instead (BR-12)."}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }
  // The refusals rest on the files' details alone, so no image is downloaded for them.
  EXPECT_EQ(source_.CountCalls("download"), 0U);
  // Files escape the apostrophe.
  EXPECT_NE(Index().find(R"("Refused":"isn\u0027t on Wikimedia Commons")"), std::string::npos);

  // A trademark is no ground for refusal: the logo is listed and only flagged.
  const JsonObject marked = Logos({{"full", "File:Mark.png"}});
  service->Update("y", &marked);
  service->WaitIdle();
  ASSERT_EQ(service->Body().Logos.size(), 1U);
  EXPECT_TRUE(service->Body().Logos[0].Trademarked);
}

TEST_F(BrandingAssetServiceTest, NotFoundAndNonImageFilesAreTriedAgainAfterADay) {
  const PhotoCandidate gone = Logo("Gone.png");
  source_.AddInfo(gone);  // no download: the host answers 404
  Offer(Logo("Page.png"), "<html>not found</html>");
  Offer(Logo("Fine.png"));
  auto service = Make();
  const JsonObject values =
      Logos({{"full", "File:Gone.png"}, {"symbol", "File:Page.png"}, {"mono", "File:Fine.png"}});
  service->Update("a", &values);
  service->WaitIdle();

  const auto body = service->Body();
  ASSERT_EQ(body.Logos.size(), 1U) << "the other files do not stop the run";
  EXPECT_EQ(body.Logos[0].Slot, "mono");
  EXPECT_TRUE(
      log_.Contains("Branding image Page.png couldn't be fetched: Page.png didn't arrive "
                    "as an image"));
  EXPECT_TRUE(log_.Contains("Branding image Gone.png couldn't be fetched: host answered 404"));
  // The check time is set back 29 days, from the clock's 1 June to 3 May, so the entry turns 30
  // days old, and due again, after one more day.
  EXPECT_NE(Index().find(R"("Refused":"couldn\u0027t be fetched from Wikimedia Commons",)"
                         R"("Checked":"2024-05-03T12:00:00+00:00")"),
            std::string::npos);

  // Due again only a day later, and then only at the next branding change.
  clock_.Advance(23h);
  // The id differs from the last so that the update isn't passed over as unchanged; the files
  // still aren't due after 23 hours. One more hour makes exactly 24, which already counts as due.
  service->Update("b", &values);
  EXPECT_FALSE(service->Body().Loading);
  clock_.Advance(1h);
  service->Update("c", &values);
  EXPECT_TRUE(service->Body().Loading);
  service->WaitIdle();
  EXPECT_EQ(source_.CountCalls("download " + gone.Url), 2U);
  EXPECT_EQ(source_.CountCalls("download " + Logo("Fine.png").Url), 1U);
}

TEST_F(BrandingAssetServiceTest, TransientFailuresBackOffThirtyThenTwoThenTenMinutes) {
  source_.FailInfo(std::make_exception_ptr(Answered(503)));
  Offer(Logo("Logo.png"));
  auto service = Make();
  const JsonObject values = Logos({{"full", "File:Logo.png"}});
  service->Update("a", &values);
  // Checks one pause to the second: still asleep one second early, then exactly one more request.
  // Each WaitForSleepers is needed because the run works in the background; if the clock moved
  // before it slept, the pause would start from the later time.
  const auto waits = [&](std::chrono::seconds pause) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(pause - 1s);
    EXPECT_EQ(clock_.Sleepers(), 1U) << "still waiting before " << pause.count() << " s";
    const auto before = source_.CountCalls("info");
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(source_.CountCalls("info"), before + 1);
  };
  waits(30s);
  EXPECT_FALSE(service->Body().Loading) << "retries go on with Loading false";
  // One step each for the update, the first try and the retry.
  EXPECT_EQ(service->Body().Version, StartVersion + 3);
  waits(120s);
  waits(600s);
  // The pause stays at 600 s from here on instead of growing.
  waits(600s);
  EXPECT_TRUE(log_.Contains("Branding images not fetched yet: host answered 503"));

  // The source recovers before the clock moves, so the pending retry is the one that succeeds.
  source_.FailInfo(nullptr);
  clock_.Advance(600s);
  service->WaitIdle();
  EXPECT_EQ(service->Body().Logos.size(), 1U);
  EXPECT_FALSE(service->Body().Loading);
}

TEST_F(BrandingAssetServiceTest, ATransientFailureTriesAgainAsSoonAsItsHostAnswers) {
  const auto watch = std::make_shared<pois::HostWatch>();
  // The failure carries the watch and the host's name, which lets the retry wait for either the
  // end of the pause or an answer from that host.
  source_.FailInfo(std::make_exception_ptr(pois::PoiSourceError(
      pois::PacedError{pois::PacedErrorKind::Network, 0, "refused",
                       pois::HostRecovery{watch, "commons.example", 0, std::nullopt}})));
  Offer(Logo("Logo.png"));
  auto service = Make();
  const JsonObject values = Logos({{"full", "File:Logo.png"}});
  service->Update("a", &values);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(30s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(source_.CountCalls("info"), 2U);
  // 120 s to go, but the host has answered another request: the next try is now.
  source_.FailInfo(nullptr);
  // The source has to be working before this call, as the retry may start at once. The clock isn't
  // moved again, so only the watch can have ended the pause.
  watch->Answered("commons.example");
  service->WaitIdle();
  EXPECT_EQ(service->Body().Logos.size(), 1U);
  EXPECT_EQ(source_.CountCalls("info"), 3U);
}

TEST_F(BrandingAssetServiceTest, AnUnexpectedFailureEndsTheRunWithLoadingFalse) {
  // A plain logic_error, unlike a host's 503, ends the run without a retry.
  source_.FailInfo(std::make_exception_ptr(std::logic_error("boom")));
  auto service = Make();
  const JsonObject values = Logos({{"full", "File:Logo.png"}});
  service->Update("a", &values);
  service->WaitIdle();
  EXPECT_FALSE(service->Body().Loading);
  EXPECT_EQ(service->Body().Version, StartVersion + 2);
  EXPECT_EQ(clock_.Sleepers(), 0U) << "no retry";
  EXPECT_TRUE(log_.Contains("Branding images not fetched: boom"));
}

TEST_F(BrandingAssetServiceTest, ASupersededRunChangesNothing) {
  source_.FailInfo(std::make_exception_ptr(Answered(500)));
  Offer(Logo("Old.png"));
  Offer(Logo("New.png"));
  auto service = Make();
  const JsonObject old = Logos({{"full", "File:Old.png"}});
  service->Update("old", &old);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The update and the failed first try; the run now sleeps before its retry.
  EXPECT_EQ(service->Body().Version, StartVersion + 2);

  // The new branding cancels the waiting run; the old one ends without a trace.
  source_.FailInfo(nullptr);
  const JsonObject none = Values("{}");
  service->Update("none", &none);
  service->WaitIdle();
  // Empty values leave nothing to fetch, so this update raises the version once. A further step,
  // or a second info request, would mean that the cancelled run had gone on.
  EXPECT_EQ(service->Body(), (BrandingAssetsBody{StartVersion + 3, "none", {}, false}));
  EXPECT_EQ(source_.CountCalls("info"), 1U);

  const JsonObject fresh = Logos({{"symbol", "File:New.png"}});
  service->Update("new", &fresh);
  service->WaitIdle();
  const auto body = service->Body();
  EXPECT_EQ(body.Version, StartVersion + 5);
  ASSERT_EQ(body.Logos.size(), 1U);
  EXPECT_EQ(body.Logos[0].Slot, "symbol");
  EXPECT_EQ(source_.CountCalls("download"), 1U);
}

TEST_F(BrandingAssetServiceTest, ADeletedImageIsUnlistedAtOnceAndFetchedAgainOnTheNextChange) {
  Offer(Logo("Logo.png"));
  auto service = Make();
  const JsonObject values = Logos({{"full", "File:Logo.png"}});
  service->Update("a", &values);
  service->WaitIdle();
  ASSERT_TRUE(service->LogoFile("full").Found);

  // No Update follows, so the three readers below must notice the lost file themselves.
  std::filesystem::remove(service->CachePath("Logo.png"));
  EXPECT_TRUE(service->Body().Logos.empty());
  EXPECT_FALSE(service->LogoFile("full").Found);
  EXPECT_TRUE(service->Credits().empty());

  // The new id makes this a change. The index still has its record, but that alone doesn't spare
  // the download, as the image is gone.
  service->Update("b", &values);
  EXPECT_TRUE(service->Body().Loading);
  service->WaitIdle();
  EXPECT_TRUE(service->LogoFile("full").Found);
  EXPECT_EQ(source_.CountCalls("download"), 2U);
}

TEST_F(BrandingAssetServiceTest, ACorruptIndexIsLoggedAndReplaced) {
  // The first text can't be parsed at all; the second parses, but its text/html record is dropped,
  // which leaves neither an image nor a refusal and so leads to a fetch.
  const std::vector<std::string> broken = {
      "{not json",
      // A record the route would not serve as an image reads as none.
      R"({"Logo.png":{"Record":{"File":"Logo.png","Width":1,"Height":1,"Author":null,)"
      R"("Licence":"x","SourceUrl":"y","Trademarked":false,"ContentType":"text/html",)"
      R"("Checked":"2024-06-01T12:00:00+00:00"},"Refused":null,)"
      R"("Checked":"2024-06-01T12:00:00+00:00"}})",
  };
  for (const auto& text : broken) {
    folder_.Write("branding/index.json", text);
    // The image is put in place under its cache name, so the index alone is to blame for the new
    // download.
    folder_.Write("branding/" + std::string(Make()->CachePath("Logo.png").filename()), Png);
    Offer(Logo("Logo.png"));
    // Taken afresh on each pass, because the source and its list of calls are shared by both.
    const auto downloads = source_.CountCalls("download");
    auto service = Make();
    const JsonObject values = Logos({{"full", "File:Logo.png"}});
    service->Update("a", &values);
    service->WaitIdle();
    EXPECT_EQ(service->LogoFile("full").ContentType, "image/png") << text;
    EXPECT_EQ(source_.CountCalls("download"), downloads + 1) << text;
    EXPECT_NE(Index().find(R"("ContentType":"image/png")"), std::string::npos);
  }
  EXPECT_TRUE(log_.Contains("Branding image index unreadable, starting afresh: "));
}

TEST(BrandingAssetService, IndexNamesAreExact) {
  // Lower-case "record" is ignored while Refused beside it is read; unlike the airport layout
  // cache, this index matches names by exact case.
  const auto index = BrandingAssetService::ParseIndex(
      R"({"a.png":{"record":{"File":"a.png","ContentType":"image/png"},"Refused":"r",)"
      R"("Checked":"2024-06-01T12:00:00+00:00"}})");
  ASSERT_EQ(index.size(), 1U);
  EXPECT_FALSE(index.begin()->second.Record) << "\"record\" is not \"Record\"";
  EXPECT_EQ(index.begin()->second.Refused, "r");
  EXPECT_TRUE(BrandingAssetService::ParseIndex("null").empty());
}

}  // namespace
}  // namespace aislewing::ife
