/*
 * Checks two small state holders against a hand-driven clock, so that times can be compared
 * exactly. One counts and stamps triggers. The other describes video playback by an anchor time,
 * the position at that time and a rate, from which the position at a later moment follows; its
 * sequence number moves on real changes only.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "hub/MediaSpikeTriggerState.hpp"
#include "hub/SyncSpikeState.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::hub {
namespace {

class SpikeStateTest : public ::testing::Test {
 protected:
  std::int64_t NowMs() const { return clock.UtcNow().ToUnixMilliseconds(); }

  aislewing::test::ManualClock clock;
  // Must stay below clock, as members are built in order of declaration and this one takes the
  // clock.
  SyncSpikeState sync{clock};
};

TEST_F(SpikeStateTest, MediaTriggerCountsAndStampsTriggers) {
  MediaSpikeTriggerState media(clock);
  const auto before = media.Current();
  EXPECT_EQ(before.Seq, 0);
  EXPECT_FALSE(before.AtMs);
  EXPECT_EQ(before.NowMs, NowMs());
  clock.Advance(std::chrono::seconds(2));
  const auto after = media.Trigger();
  EXPECT_EQ(after.Seq, 1);
  EXPECT_EQ(after.AtMs, NowMs());
}

TEST_F(SpikeStateTest, StartChecksTheVideoIdAndClampsLeadAndPosition) {
  // Row order matters: a refused id keeps the video of the row before, so the last row still
  // expects a1_-Z. Lead is held to 0..10000 ms, so 20000 gives 10000 and -5 gives 0.
  const struct {
    const char* VideoId;
    std::int64_t AtMs;
    std::int32_t LeadMs;
    const char* ExpectedVideo;
    std::int64_t ExpectedAnchorAheadMs;
    std::int64_t ExpectedPosition;
  } cases[] = {
      {"ab$cd", 0, 3000, "aqz-KE-bpKQ", 3000, 0},
      {"", 500, 20000, "aqz-KE-bpKQ", 10000, 500},
      {"abcdefghijklmnopqrstu", -100, -5, "aqz-KE-bpKQ", 0, 0},
      {"a1_-Z", 42, 1500, "a1_-Z", 1500, 42},
      {"caf\xC3\xA9", 0, 0, "a1_-Z", 0, 0},
  };
  std::int32_t seq = 0;
  for (const auto& c : cases) {
    const auto timeline = sync.Start(c.VideoId, c.AtMs, c.LeadMs);
    EXPECT_EQ(timeline.VideoId, c.ExpectedVideo) << c.VideoId;
    EXPECT_EQ(timeline.AnchorMs - NowMs(), c.ExpectedAnchorAheadMs) << c.VideoId;
    EXPECT_EQ(timeline.AnchorPositionMs, c.ExpectedPosition) << c.VideoId;
    EXPECT_TRUE(timeline.Active);
    EXPECT_EQ(timeline.Rate, 1);
    EXPECT_EQ(timeline.Seq, ++seq);
  }
}

TEST_F(SpikeStateTest, PauseAndResumeMoveTheAnchor) {
  sync.Start("vid", 1000, 2000);
  clock.Advance(std::chrono::milliseconds(500));  // still in the lead
  auto paused = sync.Pause();
  EXPECT_EQ(paused.AnchorPositionMs, 1000);
  EXPECT_EQ(paused.AnchorMs, NowMs());
  EXPECT_EQ(paused.Rate, 0);
  EXPECT_EQ(sync.Pause().Seq, paused.Seq);  // twice in a row changes nothing

  auto resumed = sync.Resume(1500);
  EXPECT_EQ(resumed.AnchorMs, NowMs() + 1500);
  EXPECT_EQ(resumed.Rate, 1);
  clock.Advance(std::chrono::milliseconds(4000));
  // Of the 4000 ms since the resume, 1500 were lead, so 2500 ms have played on top of the held
  // 1000.
  EXPECT_EQ(sync.PositionAt(NowMs()), 1000 + 2500);

  const auto stopped = sync.Stop();
  EXPECT_FALSE(stopped.Active);
  EXPECT_EQ(stopped.Seq, resumed.Seq + 1);
  EXPECT_EQ(sync.Resume(0).Seq, stopped.Seq);  // resume after stop changes nothing
  EXPECT_EQ(sync.Pause().Seq, stopped.Seq);
}

TEST_F(SpikeStateTest, LatencyIsClampedAndGivesTheDelayPair) {
  EXPECT_FALSE(sync.SimulatedDelay());
  const auto timeline = sync.SetLatency(5000, -1);
  EXPECT_EQ(timeline.RttMs, 2000);
  EXPECT_EQ(timeline.JitterMs, 0);
  // Setting the latency does not count as a timeline change.
  EXPECT_EQ(timeline.Seq, 0);
  sync.SetLatency(101, 0);
  // An odd round trip loses nothing: 50 + 51 is 101.
  EXPECT_EQ(sync.SimulatedDelay(), (PingDelays{50, 51}));
  sync.SetLatency(0, 10);
  for (int i = 0; i < 20; ++i) {
    const auto delays = sync.SimulatedDelay();
    ASSERT_TRUE(delays);
    EXPECT_GE(delays->FirstMs, 0);
    EXPECT_LE(delays->FirstMs, 10);
    EXPECT_GE(delays->SecondMs, 0);
    EXPECT_LE(delays->SecondMs, 10);
  }
}

}  // namespace
}  // namespace aislewing::hub
