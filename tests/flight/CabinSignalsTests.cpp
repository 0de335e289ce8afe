/*
 * Checks how CabinSignals turns raw cabin readings and L: variables into steady signs and into PA
 * announcements. Time enters only as the seconds passed to Update, so the tests play minutes of
 * input without waiting. A sign must hold its new value for half a second, and a PA source must
 * stay on for a minimum time before it counts and off for a while before it is released. The tests
 * make the first update at time 0 with everything off where they need a known start, then check
 * the state and the log lines.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flight/CabinSignals.hpp"
#include "support/CapturedLog.hpp"

namespace aislewing::flight {
namespace {

using Names = std::vector<std::string>;

sim::LVarMap LVars(std::initializer_list<std::pair<const char*, double>> values) {
  sim::LVarMap lvars;
  for (const auto& [name, value] : values) lvars.InsertOrAssign(std::string(name), value);
  return lvars;
}

class CabinSignalsTest : public ::testing::Test {
 protected:
  /// The "PA ..." lines written so far.
  Names PaMessages() const {
    Names messages;
    for (const auto& message : log_.Messages()) {
      if (message.starts_with("PA ")) messages.push_back(message);
    }
    return messages;
  }
  std::vector<LogEntry> Warnings() const {
    std::vector<LogEntry> warnings;
    for (const auto& entry : log_.Entries()) {
      if (entry.Level == LogLevel::Warning) warnings.push_back(entry);
    }
    return warnings;
  }
  /// Feeds updates every 0.5 s from `from` (inclusive) to `to` (exclusive) with the same input.
  void Hold(double from, double to, const sim::LVarMap& lvars, const PaSourceSettings& sources = {},
            const CabinState& cabin = {}) {
    // Each time is computed from the start and not added up, so the steps stay exact. The end is
    // left out: Hold(1, 2, ...) sends updates at 1.0 and 1.5, and the next Hold can begin at 2.
    for (int i = 0; from + i * 0.5 < to; ++i)
      signals_.Update(cabin, lvars, sources, from + i * 0.5);
  }

  // Must stay declared before signals_, whose logger is made from it, so that it is built first
  // and destroyed last.
  aislewing::test::CapturedLog log_;
  CabinSignals signals_{log_.MakeLogger()};
};

TEST_F(CabinSignalsTest, SignsChangeOnlyAfterHalfASecondSteady) {
  struct Case {
    int OnTenths;  // how long the switch stays on, in tenths of a second
    std::optional<int> TurnsOnAt;
    std::vector<int> ChangedAt;
  };
  // The switch goes on at 1.0 s. On for 0.4 s, it is off again at 1.4 s before the half second is
  // full, so only the first update reports a change. On for 0.6 s, the sign turns on at 1.5 s; the
  // switch goes off at 1.6 s and the sign follows at 2.1 s, which is step 21.
  const std::vector<Case> cases{{4, std::nullopt, {0}}, {6, 15, {0, 15, 21}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.OnTenths);
    CabinSignals signals;
    std::optional<int> turnedOn;
    std::vector<int> changed;
    for (int i = 0; i <= 40; ++i) {
      CabinState cabin;
      cabin.Seatbelt = i >= 10 && i < 10 + c.OnTenths;
      if (signals.Update(cabin, {}, {}, i / 10.0)) changed.push_back(i);
      if (signals.Seatbelt() == true && !turnedOn) turnedOn = i;
    }
    EXPECT_EQ(turnedOn, c.TurnsOnAt);
    EXPECT_EQ(changed, c.ChangedAt);
    EXPECT_EQ(signals.Seatbelt(), false);
  }
}

TEST_F(CabinSignalsTest, FirstUpdateTakesTheCabinAtOnceAndResetForgetsIt) {
  CabinState cabin;
  cabin.NoSmoking = true;
  EXPECT_TRUE(signals_.Update(cabin, {}, {}, 100));
  // A reading that is absent stays absent and does not become false.
  EXPECT_EQ(signals_.Seatbelt(), std::nullopt);
  EXPECT_EQ(signals_.NoSmoking(), true);
  EXPECT_FALSE(signals_.Update(cabin, {}, {}, 100.1));

  signals_.Reset();
  EXPECT_EQ(signals_.NoSmoking(), std::nullopt);
  cabin.NoSmoking = false;
  // After the reset this counts as a first update again, so the new value is taken at once without
  // the half second of waiting.
  signals_.Update(cabin, {}, {}, 200);
  EXPECT_EQ(signals_.NoSmoking(), false);
}

TEST_F(CabinSignalsTest, AnnouncementShorterThanItsMinimumIsNoPa) {
  const auto on = LVars({{"L:AISLEWING_PA_ACTIVE", 1}});
  signals_.Update({}, {}, {}, 0);
  // The source is on from 1.0 s and seen off at 1.4 s, which makes the 0.4 s in the message. The
  // line is written only when the source goes off, since until then it could still reach its
  // minimum.
  for (int i = 10; i < 14; ++i) signals_.Update({}, on, {}, i / 10.0);
  EXPECT_FALSE(signals_.PaActive());
  signals_.Update({}, {}, {}, 1.4);
  EXPECT_EQ(log_.Messages(),
            Names{"PA source aislewing on for 0.4 s, under its 0.5 s minimum: no PA"});
  EXPECT_EQ(signals_.PaSourcesActive(), Names{});
}

TEST_F(CabinSignalsTest, SayIntentionsCountsOnTheCabinPositionWhileReceiving) {
  struct Case {
    double Position;
    double Receiving;
    double OnSeconds;
    bool Active;
  };
  const std::vector<Case> cases{
      {3.005, 1, 2.5, true},
      {2.98, 1, 2.5, false},
      {3, 0.5, 2.5, false},
      {3, 1, 1.9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Position << " " << c.Receiving << " " << c.OnSeconds);
    aislewing::test::CapturedLog log;
    CabinSignals signals(log.MakeLogger());
    const auto on = LVars(
        {{"L:SIAI_INTERCOM2_POSITION", c.Position}, {"L:SIAI_INTERCOM2_RECEIVING", c.Receiving}});
    // The position has a small tolerance: 3.005 counts as the cabin position 3, but 2.98 does not.
    // Receiving must be above 0.5, so exactly 0.5 is off.
    EXPECT_EQ(CabinSignals::SayIntentionsOn(on), c.Position != 2.98 && c.Receiving > 0.5);
    signals.Update({}, {}, {}, 0);
    bool active = false;
    // Adding 0.5 rounds to the nearest step, so a product slightly under 19 would not be cut to
    // 18.
    const int tenths = static_cast<int>(c.OnSeconds * 10 + 0.5);
    for (int i = 10; i < 10 + tenths; ++i) {
      signals.Update({}, on, {}, i / 10.0);
      active = active || signals.PaActive();
    }
    signals.Update({}, {}, {}, (10 + tenths) / 10.0);
    EXPECT_EQ(active, c.Active);
    if (c.OnSeconds == 1.9) {
      EXPECT_EQ(log.Messages(),
                Names{"PA source sayintentions on for 1.9 s, under its 2.0 s minimum: no PA"});
    }
  }
}

TEST_F(CabinSignalsTest, SourceOnForFiveMinutesIsStuckUntilItGoesOff) {
  const auto on = LVars({{"L:CABBY_ANNOUNCEMENT_IN_PROGRESS", 1}});
  signals_.Update({}, {}, {}, 0);
  // The last update of this call is at 301.0 s, one step before the limit is reached.
  Hold(1, 301.5, on);
  EXPECT_EQ(signals_.PaSourcesActive(), Names{"cabby"});
  EXPECT_TRUE(signals_.Update({}, on, {}, 301.5));  // 300 s after it turned on at 1.5 s
  EXPECT_EQ(signals_.PaSourcesActive(), Names{});
  EXPECT_EQ(signals_.PaStuck(), Names{"cabby"});
  Hold(302, 320, on);
  // The source stays on for many more updates, but the warning is given once.
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0].Message,
            "PA source cabby on for 5 min: ignored until it goes off (CS-23)");
  EXPECT_EQ(PaMessages(), (Names{"PA started: cabby",
                                 "PA source cabby on for 5 min: ignored until it goes off (CS-23)",
                                 "PA ended after 300.0 s: cabby"}));

  // The source is seen off at 320 s and must stay off for 1.5 s, so it is still stuck at 321.0 s
  // and free at 321.5 s.
  Hold(320, 321.5, {});
  EXPECT_EQ(signals_.PaStuck(), Names{"cabby"});
  signals_.Update({}, {}, {}, 321.5);
  EXPECT_EQ(signals_.PaStuck(), Names{});
  // Once released, the source works as before: on at 330 s, it counts again at 330.5 s after its
  // minimum.
  Hold(330, 331, on);
  EXPECT_EQ(signals_.PaSourcesActive(), Names{"cabby"});
}

TEST_F(CabinSignalsTest, OverlappingSourcesMakeOneAnnouncement) {
  const auto aislewing = std::pair{"L:AISLEWING_PA_ACTIVE", 1.0};
  const auto cabby = std::pair{"L:CABBY_ANNOUNCEMENT_IN_PROGRESS", 1.0};
  signals_.Update({}, {}, {}, 0);
  Hold(1, 2, LVars({aislewing}));
  Hold(2, 3, LVars({aislewing, cabby}));
  EXPECT_EQ(signals_.PaSourcesActive(), (Names{"aislewing", "cabby"}));
  Hold(3, 5, LVars({cabby}));
  // The PA started at 1.5 s. The last source is seen off at 5.0 s and released 1.5 s later, at 6.5
  // s, which gives 5.0 s. Since cabby took over before aislewing was released, there is one start
  // line and one end line naming both.
  Hold(5, 8, {});
  EXPECT_FALSE(signals_.PaActive());
  EXPECT_EQ(PaMessages(),
            (Names{"PA started: aislewing", "PA ended after 5.0 s: aislewing, cabby"}));
}

TEST_F(CabinSignalsTest, SourceSwitchedOffInTheSettingsEndsThePa) {
  struct Case {
    const char* Name;
    sim::LVarMap On;
    PaSourceSettings Off;
    double MinimumSeconds;
  };
  const std::vector<Case> cases{
      {"aislewing", LVars({{"L:AISLEWING_PA_ACTIVE", 1}}), {false, true, true}, 0.5},
      {"sayintentions",
       LVars({{"L:SIAI_INTERCOM3_POSITION", 3}, {"L:SIAI_INTERCOM3_RECEIVING", 1}}),
       {true, false, true},
       2.0},
      {"cabby", LVars({{"L:CABBY_ANNOUNCEMENT_IN_PROGRESS", 1}}), {true, true, false}, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    aislewing::test::CapturedLog log;
    CabinSignals signals(log.MakeLogger());
    signals.Update({}, {}, {}, 0);
    signals.Update({}, c.On, {}, 10);
    // The source has now been on for exactly its minimum, which is enough for it to count.
    signals.Update({}, c.On, {}, 10 + c.MinimumSeconds);
    EXPECT_EQ(signals.PaSourcesActive(), Names{c.Name});
    // The variable stays on; only the setting changes. It is treated like a source going off, so
    // the PA lasts another 1.5 s, from 20 to 21.5 s.
    signals.Update({}, c.On, c.Off, 20);
    signals.Update({}, c.On, c.Off, 21.4);
    EXPECT_TRUE(signals.PaActive());
    EXPECT_TRUE(signals.Update({}, c.On, c.Off, 21.5));
    EXPECT_FALSE(signals.PaActive());
    // The length counts from when the PA started, not from when the variable went on: 21.5 - 10.5
    // = 11.0 s, or 21.5 - 12 = 9.5 s for the source with the 2 s minimum.
    EXPECT_EQ(log.Messages().back(), std::string("PA ended after ") +
                                         (c.MinimumSeconds == 2.0 ? "9.5" : "11.0") +
                                         " s: " + c.Name);
  }
}

}  // namespace
}  // namespace aislewing::flight
