/*
 * Plays small recorded traces through TraceReplaySource and checks which frames, positions and
 * flags come out. Time is moved by hand: a plain StepLoop advances the position by 50 ms at rate
 * 1, so the expected numbers are exact. Frame lookup is tested alone on frames built in memory,
 * while the fixture tests write a gzip file and so go through loading as well. Tests that read
 * samples subscribe before Start, then step.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/Gzip.hpp"
#include "sim/SimTestSupport.hpp"
#include "sim/TraceReplaySource.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDir.hpp"

namespace aislewing::sim {
namespace {

namespace fs = std::filesystem;
using aislewing::test::CapturedLog;
using aislewing::test::TempDir;
using test::ManualClock;
using test::SampleLog;
using test::StepLoop;

const std::string kHeader =
    R"({"format":"aislewing-trace","version":1,"source":"mock",)"
    R"("sourceName":"Mock flight EPGD \u2192 EHAM","recordedAt":"2024-06-01T12:00:00+00:00",)"
    R"("aircraft":{"title":"T","atcModel":"A320","atcId":"SP-MCK","livery":"L","engines":2}})";

/// A trace whose frames carry their own `Rt` as latitude, so a sample tells which frame it is.
fs::path WriteTrace(const TempDir& dir, std::initializer_list<int> rts) {
  std::string text = kHeader + "\r\n";
  for (int rt : rts) {
    // A simRate of 2 differs from the replay's initial rate of 1, so mixing up the two shows.
    text += R"({"rt":)" + std::to_string(rt) + R"(,"f":{"lat":)" + std::to_string(rt) +
            R"(,"simRate":2}})" + "\r\n";
  }
  return dir.Write("20240601-120000-mock.awbtrace.gz", GzipCompress(text));
}

std::vector<TraceFrame> Frames(std::initializer_list<std::int64_t> rts) {
  std::vector<TraceFrame> frames;
  for (auto rt : rts) frames.push_back({rt, {}});
  return frames;
}

TEST(TraceReplayFrameAt, FindsTheLastFrameStartedAtThePosition) {
  const auto frames = Frames({13, 113, 213});
  struct Case {
    double Position;
    std::size_t Hint;
    std::size_t Expected;
  };
  // The hint does not limit the result: 150 gives frame 1 both from hint 2, which is too far on,
  // and from hint 9, which is outside the list. A position before the first frame, such as 12,
  // gives frame 0.
  const Case cases[] = {
      {0, 0, 0},   {13, 0, 0},  {112.9, 0, 0}, {113, 0, 1}, {500, 0, 2},
      {150, 2, 1}, {150, 9, 1}, {250, 1, 2},   {12, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TraceReplaySource::FrameAt(frames, c.Position, c.Hint), c.Expected)
        << c.Position << " from " << c.Hint;
  }
}

class TraceReplaySourceTest : public ::testing::Test {
 protected:
  std::unique_ptr<TraceReplaySource> Make(std::initializer_list<int> rts) {
    return std::make_unique<TraceReplaySource>(WriteTrace(dir_, rts), clock_, log_.MakeLogger());
  }

  // Sources are locals of a test body, so they are destroyed before the clock and log they were
  // given.
  TempDir dir_;
  ManualClock clock_;
  CapturedLog log_;
};

TEST_F(TraceReplaySourceTest, DescribesTheTrace) {
  const auto source = Make({0, 100});
  EXPECT_EQ(source->Name(),
            "Replay 20240601-120000-mock.awbtrace.gz (Mock flight EPGD \u2192 EHAM)");
  EXPECT_EQ(source->File(), "20240601-120000-mock.awbtrace.gz");
  EXPECT_EQ(source->Kind(), SimSourceKind::Replay);
  EXPECT_EQ(source->Duration(), std::chrono::milliseconds(100));
  ASSERT_TRUE(source->Aircraft().has_value());
  EXPECT_EQ(source->Aircraft()->AtcId, "SP-MCK");
  EXPECT_EQ(source->Connection(), SimConnection::Connecting);
}

TEST_F(TraceReplaySourceTest, TraceWithoutFramesIsRefused) {
  try {
    Make({});
    FAIL() << "no error";
  } catch (const InvalidDataError& error) {
    EXPECT_STREQ(error.what(), "Trace has no frames");
  }
}

TEST_F(TraceReplaySourceTest, PlaysRecordedSamplesAndLoops) {
  const auto source = Make({13, 113, 213});
  SampleLog samples(source->TelemetryReceived());
  source->Start();
  EXPECT_EQ(source->Connection(), SimConnection::Connected);
  // Positions 50, 100, 150, 200, 250 (past the end: back to 0), 50.
  const double expected[] = {13, 13, 113, 113, 13, 13};
  for (double lat : expected) {
    StepLoop(clock_);
    EXPECT_EQ(samples.Last().Lat, lat) << "at " << source->Position();
    EXPECT_EQ(samples.Last().SimRate, 2) << "the recorded rate, not the replay rate";
  }
  EXPECT_EQ(source->Position(), 50);
}

TEST_F(TraceReplaySourceTest, PauseHoldsThePositionAndMarksSamples) {
  const auto source = Make({0, 100, 200, 300});
  SampleLog samples(source->TelemetryReceived());
  source->Start();
  StepLoop(clock_, std::chrono::milliseconds(100));
  source->SetPaused(true);
  // Two plain steps let 100 ms pass while paused; the next 100 ms step must then reach 200, not
  // 300.
  StepLoop(clock_);
  StepLoop(clock_);
  EXPECT_EQ(source->Position(), 100);
  EXPECT_TRUE(samples.Last().Paused);
  EXPECT_EQ(samples.Last().Lat, 100);
  source->SetPaused(false);
  StepLoop(clock_, std::chrono::milliseconds(100));
  EXPECT_EQ(source->Position(), 200) << "the paused time is not added";
  EXPECT_FALSE(samples.Last().Paused);
}

TEST_F(TraceReplaySourceTest, RateScalesPlaybackAndOnlyItsRatesAreAccepted) {
  const auto source = Make({0, 100000});
  // 3 lies between the accepted rates 1 and 64, so the rates form a set, not a range.
  for (double refused : {0.25, 128.0, 3.0}) {
    EXPECT_THROW(source->SetRate(refused), std::out_of_range) << refused;
  }
  EXPECT_EQ(source->Rate(), 1);
  source->SetRate(64);
  source->Start();
  // 50 ms at rate 64 is 3200, well before the last frame at 100000, so playback does not loop
  // here.
  StepLoop(clock_);
  EXPECT_EQ(source->Position(), 3200);
}

TEST_F(TraceReplaySourceTest, SingleFrameRepeatsForever) {
  const auto source = Make({40});
  SampleLog samples(source->TelemetryReceived());
  source->Start();
  for (int i = 0; i < 3; ++i) StepLoop(clock_);
  // Three steps must give exactly three samples; stopping here on a wrong count also keeps the
  // loop below from passing on an empty log.
  ASSERT_EQ(samples.Count(), 3u);
  for (const auto& sample : samples.Samples()) EXPECT_EQ(sample.Lat, 40);
}

}  // namespace
}  // namespace aislewing::sim
