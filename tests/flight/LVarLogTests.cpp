/*
 * Checks when LVarLog writes simulator variables to the log and how the lines read. The fixture
 * tests feed Observe with hand-made samples, a title, an optional profile and a time in seconds
 * picked by the test, so nothing really waits. Take then returns the lines logged since its last
 * call. Observe builds on earlier calls, so the tests about changes first send two samples two
 * seconds apart and throw away the baseline line. The last tests call the static text helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "flight/LVarLog.hpp"
#include "support/CapturedLog.hpp"

namespace aislewing::flight {
namespace {

using Lines = std::vector<std::string>;

// The fixed fields give every sample the same GroundContext, so expected lines differ only in
// their variables. An empty list still yields a map, just one without entries.
sim::SimTelemetry Sample(std::initializer_list<std::pair<const char*, double>> values) {
  sim::SimTelemetry sample;
  auto lvars = std::make_shared<sim::LVarMap>();
  for (const auto& [name, value] : values) lvars->InsertOrAssign(std::string(name), value);
  sample.LVars = std::move(lvars);
  sample.OnGround = true;
  sample.GearHandleDown = true;
  sample.FlapsHandleIndex = 1;
  sample.AltFt = 99.6;
  sample.EngineCombustion = std::make_shared<const std::vector<bool>>(std::vector{true, false});
  sample.BatteryMaster = true;
  sample.MainBusVolts = 28.2;
  sample.SeatbeltsSwitch = true;
  return sample;
}

// Follows from the fields set in Sample: 99.6 ft reads as 100, 28.2 V as 28, and one burning
// engine of two as 1/2. Change both together.
const std::string GroundContext =
    "on ground, gear down, flaps 1, 100 ft, engines 1/2, battery on 28 V, standard belts on no "
    "smoking off";

AircraftProfile Profile(std::string id, std::optional<std::string> confidence) {
  AircraftProfile profile;
  profile.Id = std::move(id);
  profile.Confidence = std::move(confidence);
  return profile;
}

class LVarLogTest : public ::testing::Test {
 protected:
  // Copies the messages from index seen_ on, then moves seen_ to the end, so each line is handed
  // out once.
  Lines Take() {
    const auto messages = log_.Messages();
    Lines taken(messages.begin() + static_cast<std::ptrdiff_t>(seen_), messages.end());
    seen_ = messages.size();
    return taken;
  }

  aislewing::test::CapturedLog log_;
  // Must stay below log_: members are initialised in declaration order, and the logger comes from
  // log_.
  LVarLog lvarLog_{log_.MakeLogger()};
  std::size_t seen_ = 0;
};

TEST_F(LVarLogTest, BaselineComesTwoSecondsAfterTheAircraftAndNeedsVariables) {
  const std::optional<std::string> title = "Airbus A320neo";
  lvarLog_.Observe(Sample({}), title, nullptr, 100);
  lvarLog_.Observe(Sample({}), title, nullptr, 103);
  EXPECT_EQ(Take(), Lines{});
  // The first sample with variables gives the baseline at once, because 3.5 s have already passed
  // since the aircraft appeared at 100.
  lvarLog_.Observe(Sample({{"L:A", 1}, {"L:B", 0.25}}), title, nullptr, 103.5);
  EXPECT_EQ(Take(),
            Lines{"L:vars for Airbus A320neo (no profile): L:A=1, L:B=0.25 | " + GroundContext});

  // Another profile starts over; its baseline waits two seconds.
  const auto profile = Profile("a320", "confirmed");
  lvarLog_.Observe(Sample({{"L:A", 1}}), title, &profile, 110);
  lvarLog_.Observe(Sample({{"L:A", 2}}), title, &profile, 111.9);
  EXPECT_EQ(Take(), Lines{});
  // The baseline shows the value at the time of writing, 2. The earlier step from 1 to 2 is not
  // logged as a change.
  lvarLog_.Observe(Sample({{"L:A", 2}}), std::nullopt, &profile, 112);
  lvarLog_.Observe(Sample({{"L:A", 2}}), std::nullopt, &profile, 114);
  EXPECT_EQ(Take(), Lines{"L:vars for unknown aircraft (profile a320): L:A=2 | " + GroundContext});

  lvarLog_.Reset();
  lvarLog_.Observe(Sample({{"L:A", 2}}), std::nullopt, &profile, 115);
  lvarLog_.Observe(Sample({{"L:A", 2}}), std::nullopt, &profile, 117);
  EXPECT_EQ(Take().size(), 1u);
}

TEST_F(LVarLogTest, ChangesAreWrittenWithOldAndNewValue) {
  lvarLog_.Observe(Sample({{"L:A", 1}}), "A", nullptr, 0);
  lvarLog_.Observe(Sample({{"L:A", 1}}), "A", nullptr, 2);
  Take();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // L:B was not in the baseline, so its old value is written as a question mark.
  lvarLog_.Observe(Sample({{"L:A", 2.5}, {"L:B", 3}}), "A", nullptr, 3);
  lvarLog_.Observe(Sample({{"L:A", 2.5}, {"L:B", nan}}), "A", nullptr, 4);
  // NaN never equals itself, so a plain comparison would report a change here again. Exactly three
  // lines are expected.
  lvarLog_.Observe(Sample({{"L:A", 2.5}, {"L:B", nan}}), "A", nullptr, 5);
  EXPECT_EQ(Take(),
            (Lines{"L:var L:A 1 → 2.5 | " + GroundContext, "L:var L:B ? → 3 | " + GroundContext,
                   "L:var L:B 3 → NaN | " + GroundContext}));
}

TEST_F(LVarLogTest, VariableChangingTooOftenIsMutedForTheRestOfItsMinute) {
  lvarLog_.Observe(Sample({{"L:BLINK", 0}}), "A", nullptr, 0);
  lvarLog_.Observe(Sample({{"L:BLINK", 0}}), "A", nullptr, 2);
  Take();
  const double first = 10;
  // Values run 1, 0, 1, 0 from a baseline of 0, so each of the 60 samples is a change, at 10 s to
  // 39.5 s.
  for (int i = 0; i < 60; ++i) {
    lvarLog_.Observe(Sample({{"L:BLINK", (i + 1) % 2}}), "A", nullptr, first + i * 0.5);
  }
  // 30 change lines and the notice; the other 30 changes leave no trace.
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[30],
            "L:var L:BLINK changed 30 times within a minute: muted until the minute is over");

  // The minute runs from the first change at 10 s, so 69.9 s is still muted and 70 s is not. The
  // muted value is remembered all the same: the next line starts from 5.
  lvarLog_.Observe(Sample({{"L:BLINK", 5}}), "A", nullptr, first + 59.9);
  EXPECT_EQ(Take(), Lines{});
  lvarLog_.Observe(Sample({{"L:BLINK", 6}}), "A", nullptr, first + 60);
  EXPECT_EQ(Take(), Lines{"L:var L:BLINK 5 → 6 | " + GroundContext});
}

TEST(LVarLogText, ProfileTextSaysHowSureTheProfileIs) {
  const auto confirmed = Profile("b738", "confirmed");
  const auto candidate = Profile("b738", "community");
  const auto unsure = Profile("b738", std::nullopt);
  EXPECT_EQ(LVarLog::ProfileText(nullptr), "no profile");
  EXPECT_EQ(LVarLog::ProfileText(&confirmed), "profile b738");
  EXPECT_EQ(LVarLog::ProfileText(&candidate), "candidate profile b738, community");
  EXPECT_EQ(LVarLog::ProfileText(&unsure), "candidate profile b738, no confidence");
}

TEST(LVarLogText, ValuesHaveAtMostThreeDecimals) {
  const std::vector<std::pair<double, std::string>> cases{
      {1, "1"}, {2.5, "2.5"}, {1.23456, "1.235"}, {-3.1, "-3.1"}, {12345.0001, "12345"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(LVarLog::FormatValue(value), text);
}

// The gear, flaps and engine fields stay unset here, which must give question marks and 0/0
// instead of a failure.
TEST(LVarLogText, ContextMarksUnknownGearAndFlaps) {
  sim::SimTelemetry sample;
  sample.AltFt = 35000.4;
  sample.NoSmokingSwitch = true;
  EXPECT_EQ(LVarLog::Context(sample),
            "airborne, gear ?, flaps ?, 35000 ft, engines 0/0, battery off 0 V, standard belts off "
            "no smoking on");
}

}  // namespace
}  // namespace aislewing::flight
