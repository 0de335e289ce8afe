/*
 * Runs PhotoService against a fake queue, a fake source and a clock the test moves by hand. Once
 * started, the service has two loops, one looking photos up and one downloading them. They sleep
 * on the clock, wake when the queue changes or somebody asks, and pause after failures. The usual
 * order is to fill the source and queue, Make, Start, wait until the loops sleep, and only then
 * advance the clock. Results are polled with Eventually because the loops run beside the test. The
 * last tests call the place photo, choose and fetch methods directly, without starting the loops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "PacedTestSupport.hpp"
#include "PhotoTestSupport.hpp"
#include "pois/HostWatch.hpp"
#include "pois/PhotoService.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/RouteGate.hpp"
#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::pois {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using aislewing::test::CapturedLog;
using aislewing::test::ManualClock;
using aislewing::test::TempDir;
using test::Answered;
using test::Candidate;
using test::Eventually;
using test::FakePhotoQueue;
using test::FakePhotoSource;
using test::Jpeg;
using test::Place;

// Has to match the address the service builds from Candidate's Url character for character. The
// fake source looks downloads up by the whole address and answers 404 for one it doesn't know.
std::string Thumb(const std::string& file, int width) {
  return std::string(PhotoService::RenditionPrefix) + "thumb/a/ab/" + file + "/" +
         std::to_string(width) + "px-" + file;
}

class PhotoServiceTest : public ::testing::Test {
 protected:
  // Creates the service without starting it, so a test can still fill the queue or leave the loops
  // out.
  void Make(RouteGate* gate = nullptr) {
    service_ = std::make_unique<PhotoService>(queue_, source_, folder_.Path(), clock_, gate,
                                              log_.MakeLogger());
  }
  /// Starts the service and waits until both loops are idle (plus `others` sleepers).
  void StartIdle(std::size_t others = 0) {
    service_->Start();
    // A failed ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_TRUE(clock_.WaitForSleepers(2 + others));
  }
  /// A POI whose own image is a usable landscape photo that downloads fine.
  Poi Ready(const std::string& id) {
    // The default candidate is 1600 by 1200, a ratio of 1.33, so the service takes it without a
    // search.
    const std::string file = id + ".jpg";
    source_.AddInfo(Candidate(file));
    source_.AddDownload(Thumb(file, 500), Jpeg());
    return Place(id, {file});
  }
  bool LogSays(std::string_view text) {
    return Eventually([&] { return log_.Contains(text); });
  }

  // Members are destroyed in reverse order, so service_, declared last, goes first while the
  // folder, clock, log, queue and source it uses still exist.
  TempDir folder_;
  ManualClock clock_;
  CapturedLog log_;
  FakePhotoQueue queue_;
  FakePhotoSource source_;
  std::unique_ptr<PhotoService> service_;
};

TEST_F(PhotoServiceTest, IdleLoopsWakeEveryThirtySecondsAndWriteNothing) {
  Make();
  StartIdle();
  clock_.Advance(30s);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_TRUE(source_.Calls().empty());
  EXPECT_FALSE(fs::exists(folder_.Path() / "index.json"));
}

TEST_F(PhotoServiceTest, AnAskWithoutWaitRegistersThePoiAndItsPhotoArrives) {
  const Poi poi = Ready("Q1");
  // The POI is known but doesn't come up along the route, so only an ask can start work on it.
  queue_.Set({poi}, {});
  Make();
  StartIdle();
  EXPECT_EQ(service_->FileAsync("Q9", 0s, {}), std::nullopt);  // unknown: nothing asked
  // A wait of zero returns at once, but the ask still registers the POI, and that is what sets off
  // the look-up and the download.
  EXPECT_EQ(service_->FileAsync("Q1", 0s, {}), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return service_->Fetched() == 1; }));
  const auto path = service_->FileAsync("Q1", 0s, {});
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));
  // No search appears here because the POI's own image is a landscape.
  EXPECT_EQ(source_.Calls(),
            (std::vector<std::string>{"info 1", "download " + Thumb("Q1.jpg", 500)}));
  EXPECT_EQ(service_->CreditAsync("Q1", 3s, {}),
            (PhotoCredit{"Author of Q1.jpg", "CC BY 4.0",
                         "https://commons.wikimedia.org/wiki/File:Q1.jpg"}));
  // The index is read after Dispose, so the test doesn't count on it being on disk any earlier.
  service_->Dispose();
  EXPECT_NE(aislewing::test::ReadFile(folder_.Path() / "index.json").find("\"Q1\""),
            std::string::npos);
}

TEST_F(PhotoServiceTest, TheTwoStepAskWaitsUntilItsDeadline) {
  const Poi poi = Ready("Q1");
  queue_.Set({poi}, {});
  Make();  // not started: nobody settles the POI
  const auto ask = service_->AskFor("Q1", 3s);
  ASSERT_TRUE(ask.Known && ask.Waiter);
  auto credit = std::async(std::launch::async, [&] {
    service_->Await(ask, {});
    return service_->CreditOf(ask);
  });
  // The single sleeper is Await itself. Moving the clock before it sleeps would make the test
  // depend on thread timing.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(3s);
  EXPECT_EQ(credit.get(), std::nullopt);
  EXPECT_FALSE(service_->AskFor("Q9", 3s).Known);
}

TEST_F(PhotoServiceTest, OwnImagesSufficeOnlyWhenTheBestIsLandscape) {
  // A square photo is usable but no landscape, so Q2 goes on to a search, while Q1 is content with
  // its own image. That accounts for the single search counted below.
  source_.AddInfo(Candidate("Square.jpg", 1000, 1000));
  source_.AddSearch("Q2", {Candidate("Wide.jpg", 2000, 1200)});
  source_.AddDownload(Thumb("Wide.jpg", 500), Jpeg());
  const Poi square = Place("Q2", {"Square.jpg"});
  const Poi wide = Ready("Q1");
  queue_.Set({square, wide}, {wide, square});
  Make();
  service_->Start();
  ASSERT_TRUE(Eventually([&] { return service_->Fetched() == 2; }));
  EXPECT_EQ(source_.CountCalls("search"), 1u);
  EXPECT_EQ(service_->CreditAsync("Q2", 0s, {})->SourceUrl,
            "https://commons.wikimedia.org/wiki/File:Wide.jpg");
}

TEST_F(PhotoServiceTest, NothingFoundReleasesTheWaiterAtOnceAndIsNotLookedUpFor30Days) {
  // There are no own images and the source has no search result for Q3, so the look-up ends with
  // nothing.
  const Poi bare = Place("Q3");
  queue_.Set({bare}, {});
  Make();
  StartIdle();
  auto credit = std::async(std::launch::async, [&] { return service_->CreditAsync("Q3", 3s, {}); });
  EXPECT_EQ(credit.get(), std::nullopt);  // without the clock moving
  EXPECT_EQ(source_.CountCalls("search"), 1u);
  EXPECT_EQ(service_->FileAsync("Q3", 3s, {}), std::nullopt);  // settled: no wait, no search
  // Now the POI comes up along the route as well, and the change wakes the lookup loop. The count
  // must stay at one because the empty result is remembered.
  queue_.Set({bare}, {bare});
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(source_.CountCalls("search"), 1u);
}

TEST_F(PhotoServiceTest, AnAskExpiresAfterSixtySecondsAndFailuresPauseTheLoop) {
  // The failure is checked before the table of candidates, so Ready can add its photo now and it
  // is served once the failure is lifted.
  source_.FailInfo(std::make_exception_ptr(Answered(503)));
  const Poi poi = Ready("Q4");
  queue_.Set({poi}, {});
  Make();
  StartIdle();
  auto file = std::async(std::launch::async, [&] { return service_->FileAsync("Q4", 3600s, {}); });
  ASSERT_TRUE(LogSays("Photo lookups paused: host answered 503. Trying again in 30 s."));
  // Three sleepers are the two loops and the caller waiting in FileAsync.
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  clock_.Advance(30s);
  ASSERT_TRUE(LogSays("Trying again in 120 s."));
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  // The clock now stands at 150 s, past the 60 s an ask lives. The caller is released with nothing
  // although it was ready to wait 3600 s, and no third look-up is made for it.
  clock_.Advance(120s);
  EXPECT_EQ(file.get(), std::nullopt);  // dropped after 60 s; its waiter completed
  // Both loops idle again (nothing to do, so the failure count starts afresh).
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // Any failure pauses, never ends the loop; from the third in a row the pause is 300 s.
  source_.FailInfo(std::make_exception_ptr(std::logic_error("odd")));
  queue_.Set({poi}, {poi});
  for (const char* pause : {"30 s.", "120 s.", "300 s."}) {
    ASSERT_TRUE(LogSays(std::string("Photo lookups paused: odd. Trying again in ") + pause));
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    // std::stoi stops at the first character that is no digit, so "120 s." gives 120.
    clock_.Advance(std::chrono::seconds(std::stoi(pause)));
  }
  // Two look-ups failed with 503, then one failed at once and one after each of the three pauses:
  // 2 + 1 + 3 = 6.
  ASSERT_TRUE(Eventually([&] { return source_.CountCalls("info") == 6; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(log_.Messages().back(), "Photo lookups paused: odd. Trying again in 300 s.");
  source_.FailInfo(nullptr);
  clock_.Advance(300s);
  ASSERT_TRUE(Eventually([&] { return service_->Fetched() == 1; }));
}

TEST_F(PhotoServiceTest, APausedLoopResumesWhenItsHostAnswersAgainOrItsLanePauseEnds) {
  const auto watch = std::make_shared<HostWatch>();
  // Answers is read when the failure is built, so the error carries the host's state from before
  // any later call to Answered.
  const auto refused = [&](std::optional<Clock::Duration> pausedUntil) {
    return std::make_exception_ptr(PoiSourceError(PacedError{
        PacedErrorKind::Network, 0, "refused",
        HostRecovery{watch, "commons.example", watch->Answers("commons.example"), pausedUntil}}));
  };
  // Refused: the second pause (120 s) ends as soon as the host answers another request.
  source_.FailInfo(refused(std::nullopt));
  const Poi first = Ready("Q7");
  queue_.Set({first}, {first});
  Make();
  service_->Start();
  ASSERT_TRUE(LogSays("Photo lookups paused: refused. Trying again in 30 s."));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(30s);
  ASSERT_TRUE(LogSays("Photo lookups paused: refused. Trying again in 120 s."));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  source_.FailInfo(nullptr);
  // The clock stands still here, so only the host's answer can end the 120 s pause.
  watch->Answered("commons.example");
  ASSERT_TRUE(Eventually([&] { return service_->Fetched() == 1; }));

  // Throttled with a 120 s pause of the lane: the loop tries again when that pause ends.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  const auto throttledAt = clock_.Monotonic();
  // The failure is set before the queue changes, because that change wakes the loop at once.
  source_.FailInfo(refused(throttledAt + 120s));
  const Poi second = Ready("Q8");
  queue_.Set({first, second}, {first, second});
  ASSERT_TRUE(Eventually([&] { return source_.CountCalls("info") == 4; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // The success has reset the failure count, so the first pause is 30 s again. The next one would
  // run until 30 + 120 = 150 s, but the lane's pause ends at 120 s and cuts it short.
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return source_.CountCalls("info") == 5; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // Lifted before the clock moves, so a retry that came too early would show up as a second
  // fetched photo at 30 + 89 = 119 s.
  source_.FailInfo(nullptr);
  clock_.Advance(89s);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(service_->Fetched(), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return service_->Fetched() == 2; }));
  EXPECT_EQ(clock_.Monotonic() - throttledAt, 120s);
}

TEST_F(PhotoServiceTest, DeadDownloadsAreGivenUpAfterThree) {
  struct Case {
    const char* Name;
    PoiSourceError Error;
  };
  // Each of these errors concerns the one photo and not the host, so the download loop goes on
  // without a pause and tries it again on its next wake.
  const Case cases[] = {
      {"404", Answered(404)},
      {"403", Answered(403)},
      {"not a Commons file",
       PoiSourceError(PacedError{PacedErrorKind::InvalidRequest, 0, "Not a Commons file: x"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has its own source, folder and service, so call counts and index entries don't
    // carry over. The queue, clock and log are shared.
    FakePhotoSource source;
    source.AddInfo(Candidate("Dead.jpg"));
    source.AddDownload(Thumb("Dead.jpg", 500), c.Error);
    const Poi poi = Place("Q6", {"Dead.jpg"});
    queue_.Set({poi}, {poi});
    TempDir folder;
    PhotoService service(queue_, source, folder.Path(), clock_, nullptr, log_.MakeLogger());
    service.Start();
    while (source.CountCalls("download") < 3) {
      // Both loops must be asleep before the clock moves, or a wake could be missed and the
      // attempt would never come.
      ASSERT_TRUE(clock_.WaitForSleepers(2));
      clock_.Advance(30s);
    }
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    // One more wake after the third attempt shows that no fourth follows.
    clock_.Advance(30s);
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    EXPECT_EQ(source.CountCalls("download"), 3u);
    EXPECT_EQ(service.FileAsync("Q6", 3s, {}), std::nullopt);  // settled: answers at once
    EXPECT_TRUE(log_.Contains("Photo for Q6 couldn't be fetched: "));
    EXPECT_FALSE(log_.Contains("Photo downloads paused"));

    // After a restart the dead photo is neither looked up nor fetched, and nobody is credited.
    service.Dispose();
    FakePhotoSource again;
    again.AddInfo(Candidate("Dead.jpg"));
    again.AddDownload(Thumb("Dead.jpg", 500), c.Error);
    PhotoService restarted(queue_, again, folder.Path(), clock_, nullptr, log_.MakeLogger());
    restarted.Start();
    EXPECT_EQ(restarted.CreditAsync("Q6", 3s, {}), std::nullopt);  // settled: answers at once
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    clock_.Advance(30s);
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    EXPECT_TRUE(again.Calls().empty());
    // The mark expires with the index's own 30 days, like any place without a photo. That look-up
    // finds the dead file again, whose failed download clears the entry: the lookup loop may look
    // it up once more before it sleeps, so the test waits for the first look-up, not for exactly
    // one.
    clock_.Advance(std::chrono::hours(24 * 30));
    ASSERT_TRUE(Eventually([&] { return again.CountCalls("info") >= 1; }));
  }
}

TEST_F(PhotoServiceTest, APhotoIsCreditedOnlyOnceItsFileIsServed) {
  const std::string file = "Slow.jpg";
  source_.AddInfo(Candidate(file));
  // A timeout, unlike a 404, says nothing about the photo itself, so the whole download loop
  // pauses and the photo is kept for another try.
  source_.AddDownload(Thumb(file, 500),
                      PoiSourceError(PacedError{PacedErrorKind::Timeout, 0, "No answer"}));
  const Poi poi = Place("Q9", {file});
  queue_.Set({poi}, {poi});
  Make();
  service_->Start();
  ASSERT_TRUE(LogSays("Photo downloads paused: No answer. Trying again in 30 s."));
  EXPECT_EQ(service_->CreditAsync("Q9", 0s, {}), std::nullopt);
  // Replaces the timeout stored for the same address, so the next attempt succeeds.
  source_.AddDownload(Thumb(file, 500), Jpeg());
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return service_->Fetched() == 1; }));
  EXPECT_EQ(service_->CreditAsync("Q9", 0s, {})->SourceUrl,
            "https://commons.wikimedia.org/wiki/File:Slow.jpg");
}

TEST_F(PhotoServiceTest, WhileTheGateIsHeldOnlyAskedPoisAreWorked) {
  // The gate is local to the test and would be destroyed before the fixture's service_, hence the
  // explicit reset at the end.
  RouteGate gate(clock_, log_.MakeLogger());
  gate.Hold("guide");
  const Poi background = Ready("Q7");
  const Poi asked = Ready("Q8");
  // Q7 comes up along the route and Q8 doesn't, so work on Q8 can come from the ask alone.
  queue_.Set({background, asked}, {background});
  Make(&gate);
  // While the gate is held the test counts a third sleeper besides the two loops.
  StartIdle(1);
  EXPECT_TRUE(source_.Calls().empty());
  service_->FileAsync("Q8", 0s, {});
  ASSERT_TRUE(Eventually([&] { return service_->Fetched() == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  EXPECT_EQ(source_.CountCalls("download " + Thumb("Q7.jpg", 500)), 0u);
  gate.Open("built");
  ASSERT_TRUE(Eventually([&] { return service_->Fetched() == 2; }));
  service_.reset();  // before the gate it subscribed to
}

TEST_F(PhotoServiceTest, PlacePhotosReuseTheStoredListAndReportProgress) {
  std::string index = "{";
  for (int n = 0; n < 4; ++n) {
    const std::string file = "P" + std::to_string(n) + ".jpg";
    index += "\"Q1@" + std::to_string(n) + "\":{\"photo\":{\"file\":\"" + file +
             "\",\"largeUrl\":\"" + Thumb(file, 960) +
             "\"},\"checked\":\"2024-06-01T12:00:00+00:00\"},";
    // Photos 0 and 2 are already on disk and 1 and 3 must be downloaded, which gives the two
    // downloads counted below.
    if (n % 2 == 0) {
      folder_.Write(PhotoService::NameKey(file) + "-960.jpg", Jpeg());
    } else {
      source_.AddDownload(Thumb(file, 960), Jpeg());
    }
  }
  // Every entry built above ends in a comma, so this last one also closes the object to keep the
  // JSON valid. The index is written before Make, so it is there when the service is created.
  folder_.Write("index.json",
                index + R"("Q1@-1":{"photo":null,"checked":"2024-06-01T12:00:00+00:00"}})");
  Make();
  std::vector<std::size_t> progress;
  // Other.jpg isn't in the stored list. It is ignored, since the stored entries are used and no
  // image information is requested.
  const auto set = service_->PlacePhotosAsync(
      Place("Q1", {"Other.jpg"}), {}, [&](const auto& ready) { progress.push_back(ready.size()); });
  EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_TRUE(set.Complete);
  EXPECT_EQ(set.Ready->size(), 4u);
  EXPECT_EQ(source_.CountCalls("info"), 0u);
  EXPECT_EQ(source_.CountCalls("download"), 2u);
  EXPECT_EQ(service_->Fetched(), 0);  // place photos are not POI photos
}

TEST_F(PhotoServiceTest, PlacePhotosChooseLandscapesAndStopAtAnHttpFailure) {
  // All are 1200 high, so A, B and C are landscapes and Tall isn't. Width then ranks them C, B, A.
  for (const auto& [file, width] : std::vector<std::pair<std::string, int>>{
           {"A.jpg", 1600}, {"B.jpg", 1800}, {"C.jpg", 2000}, {"Tall.jpg", 900}}) {
    source_.AddInfo(Candidate(file, width, 1200));
  }
  source_.AddDownload(Thumb("C.jpg", 960), Jpeg());
  // The 404 drops B alone and the work goes on to A, whose 503 ends the run. One photo of three is
  // ready and the set is incomplete.
  source_.AddDownload(Thumb("B.jpg", 960), Answered(404));
  source_.AddDownload(Thumb("A.jpg", 960), Answered(503));
  Make();
  const auto set =
      service_->PlacePhotosAsync(Place("Q2", {"A.jpg", "B.jpg", "C.jpg", "Tall.jpg"}), {});
  EXPECT_EQ(source_.CountCalls("search"), 0u);
  const auto stored = service_->CachedPlacePhotos("Q2");
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].File, "C.jpg");
  EXPECT_FALSE(set.Complete);
  ASSERT_EQ(set.Ready->size(), 1u);
  EXPECT_TRUE(log_.Contains("Photo B.jpg of Q2 couldn't be fetched: host answered 404"));
  EXPECT_TRUE(log_.Contains("Photos of Q2: 1 of 3 fetched, the rest later (host answered 503)"));
}

TEST_F(PhotoServiceTest, ChooseTakesTheFirstUsableOfEachGroupAndFetchReportsDeadPhotos) {
  // At 300 by 200 this one is known but too small, so the first group falls through to b.jpg and
  // the second, where c.jpg is unknown, has nothing left.
  source_.AddInfo(Candidate("a.jpg", 300, 200));
  source_.AddInfo(Candidate("b.jpg"));
  Make();
  const auto chosen = service_->ChooseAsync({{"a.jpg", "b.jpg"}, {"c.jpg", "a.jpg"}}, {});
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0], PhotoService::ToRecord(Candidate("b.jpg"), 500));
  EXPECT_EQ(chosen[1], std::nullopt);
  // Four names were given, but a.jpg occurs twice, so a single request asks for three.
  EXPECT_EQ(source_.Calls(), std::vector<std::string>{"info 3"});
  // No download was added for this address, so the fake answers 404. That is reported as false,
  // while the 500 set below is thrown to the caller.
  EXPECT_FALSE(service_->FetchAsync(*chosen[0], {}));
  EXPECT_TRUE(log_.Contains("Photo b.jpg couldn't be fetched: host answered 404"));
  source_.AddDownload(chosen[0]->LargeUrl, Answered(500));
  EXPECT_THROW(service_->FetchAsync(*chosen[0], {}), PoiSourceError);
}

}  // namespace
}  // namespace aislewing::pois
