/*
 * Drives the mock flight source by hand through a manual clock and checks the telemetry it
 * publishes. A StepLoop call moves clock_ and lets the run loop take one tick, whose sample lands
 * in samples_. Times are compared in ticks of 100 ns, so a step of 50 ms at rate 1 adds 500'000. A
 * test that wants samples has to call Start first, because the fixture only builds the source and
 * subscribes to it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/MockSimSource.hpp"
#include "sim/SimTestSupport.hpp"
#include "support/CapturedLog.hpp"

namespace aislewing::sim {
namespace {

using aislewing::test::CapturedLog;
using test::kTick;
using test::ManualClock;
using test::SampleLog;
using test::StepLoop;

// Whole days since the tick epoch: the integer division would drop any time of day, and here the
// time is midnight.
const std::int32_t kSourceStartDay = static_cast<std::int32_t>(
    DateTimeOffset::FromParts(2024, 6, 1, 0, 0, 0).Ticks / DateTimeOffset::TicksPerDay);
const DateTimeOffset kClockStart = DateTimeOffset::FromParts(2024, 6, 1, 8, 5, 0);

class MockSimSourceTest : public ::testing::Test {
 protected:
  // The order of the members matters: source_ takes clock_ and log_ when it is built, and samples_
  // subscribes to source_, so each must follow the ones it uses.
  ManualClock clock_;
  CapturedLog log_;
  MockSimSource source_{MockScenario::BuiltIn(), kSourceStartDay, clock_, log_.MakeLogger()};
  SampleLog samples_{source_.TelemetryReceived()};
};

TEST_F(MockSimSourceTest, DescribesItself) {
  EXPECT_EQ(source_.Name(), "Mock flight EPGD \u2192 EHAM");
  EXPECT_EQ(source_.Kind(), SimSourceKind::Mock);
  EXPECT_EQ(source_.Aircraft(), MockScenario::BuiltIn()->Aircraft);
  EXPECT_EQ(source_.Rate(), 1);
  EXPECT_FALSE(source_.Paused());
  EXPECT_EQ(source_.Rates().size(), 10u);
}

TEST_F(MockSimSourceTest, ConnectsOnStartAndTicksEvery50Ms) {
  EXPECT_EQ(source_.Connection(), SimConnection::Connecting);
  source_.Start();
  source_.Start();
  EXPECT_EQ(source_.Connection(), SimConnection::Connected);
  EXPECT_EQ(samples_.Count(), 0u) << "the first tick comes 50 ms after the start";

  StepLoop(clock_);
  ASSERT_EQ(samples_.Count(), 1u) << "one run loop, however often Start is called";
  EXPECT_EQ(samples_.Last().SimTimeUtc.UtcTicks(), kClockStart.UtcTicks() + 500'000);
  StepLoop(clock_);
  EXPECT_EQ(samples_.Count(), 2u);
  EXPECT_EQ(samples_.Last().SimTimeUtc.UtcTicks(), kClockStart.UtcTicks() + 1'000'000);
}

TEST_F(MockSimSourceTest, LateTickAdvancesByTheTimeThatPassed) {
  source_.Start();
  // One late tick covers the whole gap: 730 ms gives a single sample 7'300'000 ticks on, not
  // fourteen samples of 50 ms.
  StepLoop(clock_, std::chrono::milliseconds(730));
  ASSERT_EQ(samples_.Count(), 1u);
  EXPECT_EQ(samples_.Last().SimTimeUtc.UtcTicks(), kClockStart.UtcTicks() + 7'300'000);
}

TEST_F(MockSimSourceTest, RateMultipliesFlightTime) {
  source_.SetRate(128);
  source_.Start();
  StepLoop(clock_);
  EXPECT_EQ(samples_.Last().SimTimeUtc.UtcTicks(), kClockStart.UtcTicks() + 64'000'000)
      << "6.4 s per tick";
  EXPECT_EQ(samples_.Last().SimRate, 128);
}

TEST_F(MockSimSourceTest, SetRateAcceptsOnlyItsRates) {
  source_.SetRate(0.25);
  EXPECT_EQ(source_.Rate(), 0.25);
  try {
    // 3 lies between the allowed 2 and 4 but is not rounded to either; the call throws and the
    // rate set before it, 0.25, stays.
    source_.SetRate(3);
    FAIL() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Allowed rates: 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64, 128");
  }
  EXPECT_EQ(source_.Rate(), 0.25);
}

TEST_F(MockSimSourceTest, PausedSamplesKeepComingWithTheFlightStandingStill) {
  source_.Start();
  StepLoop(clock_);
  source_.SetPaused(true);
  StepLoop(clock_);
  StepLoop(clock_);
  // This copy keeps the first sample's time for the check after resuming, when samples_ has grown.
  auto samples = samples_.Samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_FALSE(samples[0].Paused);
  EXPECT_TRUE(samples[1].Paused);
  EXPECT_TRUE(samples[2].Paused);
  EXPECT_EQ(samples[1].SimTimeUtc, samples[0].SimTimeUtc);
  EXPECT_EQ(samples[2].SimTimeUtc, samples[0].SimTimeUtc);

  source_.SetPaused(false);
  StepLoop(clock_);
  EXPECT_EQ(samples_.Last().SimTimeUtc.UtcTicks(), samples[0].SimTimeUtc.UtcTicks() + 500'000)
      << "resuming does not catch up the paused time";
}

TEST_F(MockSimSourceTest, PaFlagAddsTheOnlyLVar) {
  source_.Start();
  source_.SetPa(true);
  StepLoop(clock_);
  const auto lvars = samples_.Last().LVars;
  ASSERT_EQ(lvars->size(), 1u);
  ASSERT_NE(lvars->Find("L:AISLEWING_PA_ACTIVE"), nullptr);
  EXPECT_EQ(*lvars->Find("L:AISLEWING_PA_ACTIVE"), 1);
  source_.SetPa(false);
  StepLoop(clock_);
  EXPECT_TRUE(samples_.Last().LVars->empty());
}

TEST_F(MockSimSourceTest, JumpAndRestartMoveTheFlight) {
  source_.Start();
  source_.Jump(MockStep::Boarding);
  source_.Jump(MockStep::Cruise);
  EXPECT_EQ(source_.Step(), MockStep::Cruise);
  StepLoop(clock_);
  EXPECT_EQ(samples_.Last().AltFt, 36000);
  EXPECT_GT(samples_.Last().SimTimeUtc, DateTimeOffset::FromParts(2024, 6, 1, 8, 50, 0));

  // Jumping back works too, and Restart then resets the simulated time as well: one tick later it
  // is again the start plus 50 ms.
  source_.Jump(MockStep::Boarding);
  EXPECT_EQ(source_.Step(), MockStep::Boarding);
  source_.Restart();
  EXPECT_EQ(source_.Step(), MockStep::ColdAndDark);
  StepLoop(clock_);
  EXPECT_EQ(samples_.Last().SimTimeUtc.UtcTicks(), kClockStart.UtcTicks() + 500'000);
}

TEST_F(MockSimSourceTest, HandlerThatThrowsIsLoggedAndTheLoopCarriesOn) {
  // The throwing handler joins samples_, which subscribed in the fixture. Two counted samples show
  // that the exception of the first tick did not end the run loop.
  const auto token = source_.TelemetryReceived().Subscribe(
      [](const SimTelemetry&) { throw std::runtime_error("handler broke"); });
  source_.Start();
  StepLoop(clock_);
  StepLoop(clock_);
  source_.TelemetryReceived().Unsubscribe(token);
  EXPECT_EQ(samples_.Count(), 2u);
  EXPECT_TRUE(log_.Contains("Mock flight tick failed"));
}

TEST_F(MockSimSourceTest, DisposeEndsTheLoop) {
  source_.Start();
  StepLoop(clock_);
  source_.Dispose();
  // No sleeper left means the run loop has gone, so advancing the clock below has nothing to wake.
  EXPECT_EQ(clock_.Sleepers(), 0u);
  source_.Start();
  EXPECT_EQ(clock_.Sleepers(), 0u) << "a disposed source does not start again";
  clock_.Advance(kTick);
  EXPECT_EQ(samples_.Count(), 1u);
}

TEST(MockStepNames, RoundTrip) {
  // Relies on the enumerators running from 0 to Parked without gaps; a step added after Parked
  // would not be covered.
  for (int s = 0; s <= static_cast<int>(MockStep::Parked); ++s) {
    const auto step = static_cast<MockStep>(s);
    EXPECT_EQ(ParseMockStep(ToString(step)), step);
  }
  EXPECT_EQ(ToString(MockStep::TakeoffRoll), "TakeoffRoll");
  EXPECT_FALSE(ParseMockStep("cruise").has_value());
}

}  // namespace
}  // namespace aislewing::sim
