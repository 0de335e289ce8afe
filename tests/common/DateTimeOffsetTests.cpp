/*
 * Checks a date-time value held as 100-nanosecond ticks plus an offset in minutes: building it
 * from calendar fields, splitting it again, comparing, converting and reading or writing its wire
 * text. Most tests walk a table of cases and judge the result by its wire text, which shows the
 * local time and the offset together, while equality looks at the instant alone. Tests that depend
 * on the local zone use a fixture that replaces the process-wide TZ variable before each test and
 * restores it afterwards, so their results don't vary with the machine.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/DateTimeOffset.hpp"

namespace aislewing {
namespace {

// Ticks in one millisecond: a second has 10,000,000 of them, as a fraction of 5'000'000 is written
// as ".5".
constexpr std::int64_t Ms = 10'000;

TEST(DateTimeOffset, WireStringTrimsFractionAndAlwaysWritesTheOffset) {
  struct Case {
    DateTimeOffset Value;
    const char* Expected;
  };
  // The fraction counts ticks, so 2'500'000 is a quarter second and a single tick needs all seven
  // digits, leading zeros included. Offsets are minutes: -330 is -(5 * 60 + 30), written -05:30.
  // The -45 row has an hour part of zero, where the sign would be lost if it were taken from the
  // hours alone.
  const Case cases[] = {
      {DateTimeOffset{}, "0001-01-01T00:00:00+00:00"},
      {DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9), "2024-03-05T07:08:09+00:00"},
      {DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 5'000'000), "2024-03-05T07:08:09.5+00:00"},
      {DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 2'500'000), "2024-03-05T07:08:09.25+00:00"},
      {DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 1'234'567),
       "2024-03-05T07:08:09.1234567+00:00"},
      {DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 1), "2024-03-05T07:08:09.0000001+00:00"},
      {DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 0, -330), "2024-03-05T07:08:09-05:30"},
      {DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 0, -45), "2024-03-05T07:08:09-00:45"},
      {DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 0, 840), "2024-03-05T07:08:09+14:00"},
      {DateTimeOffset::FromParts(9999, 12, 31, 23, 59, 59, 9'999'999),
       "9999-12-31T23:59:59.9999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Value.ToWireString(), c.Expected);
}

TEST(DateTimeOffset, CalendarFieldsRoundTripAcrossLeapRulesAndCycleEnds) {
  struct Case {
    int Year, Month, Day;
  };
  // Day 366 of 2000 closes a 400-year cycle; 2024-12-31 closes a 4-year one; 1900 is no leap year.
  const Case cases[] = {{1, 1, 1},     {1600, 2, 29},  {1900, 2, 28},  {1900, 3, 1},
                        {2000, 2, 29}, {2000, 12, 31}, {2024, 12, 31}, {2025, 1, 1},
                        {1970, 1, 1},  {9999, 12, 31}};
  for (const auto& c : cases) {
    // The time of day and fraction are all non-zero, so an error in splitting ticks into days and
    // the rest shows up in the fields below.
    const auto value = DateTimeOffset::FromParts(c.Year, c.Month, c.Day, 13, 14, 15, 1'234'567);
    const auto p = value.ToParts();
    EXPECT_EQ(p.Year, c.Year);
    EXPECT_EQ(p.Month, c.Month);
    EXPECT_EQ(p.Day, c.Day);
    EXPECT_EQ(p.Hour, 13);
    EXPECT_EQ(p.Minute, 14);
    EXPECT_EQ(p.Second, 15);
    EXPECT_EQ(p.FractionTicks, 1'234'567);
  }
  // The round trip above would still pass if both directions were shifted by the same amount;
  // comparing with fixed constants pins the absolute tick count.
  EXPECT_EQ(DateTimeOffset::FromParts(1970, 1, 1, 0, 0, 0).Ticks, DateTimeOffset::UnixEpochTicks);
  EXPECT_EQ(DateTimeOffset::FromParts(9999, 12, 31, 23, 59, 59, 9'999'999).Ticks,
            DateTimeOffset::MaxTicks);
  // Consecutive days stay consecutive across a century that is not a leap year.
  EXPECT_EQ(DateTimeOffset::FromParts(1900, 3, 1, 0, 0, 0).Ticks -
                DateTimeOffset::FromParts(1900, 2, 28, 0, 0, 0).Ticks,
            DateTimeOffset::TicksPerDay);
}

TEST(DateTimeOffset, FromPartsRefusesFieldsOutOfRange) {
  struct Case {
    int Year, Month, Day, Hour, Minute, Second;
    std::int64_t Fraction;
    std::int32_t Offset;
  };
  // Each row breaks one rule and keeps the other fields valid, so the exception can have only one
  // cause. Several sit just past the limit: 10'000'000 ticks is a whole second, and 841 is one
  // minute more than the widest offset, 14 hours. In the last row midnight at +01:00 is 23:00 UTC
  // on the day before.
  const Case cases[] = {
      {0, 1, 1, 0, 0, 0, 0, 0},
      {10000, 1, 1, 0, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0, 0},
      {2023, 2, 29, 0, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0, 0},
      {2024, 1, 1, 0, 0, 60, 0, 0},
      {2024, 1, 1, 0, 0, 0, 10'000'000, 0},
      {2024, 1, 1, 0, 0, 0, 0, 841},
      {1, 1, 1, 0, 0, 0, 0, 60},  // the instant would fall before year 1
  };
  for (const auto& c : cases) {
    EXPECT_THROW(DateTimeOffset::FromParts(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second,
                                           c.Fraction, c.Offset),
                 std::out_of_range)
        << c.Year << "-" << c.Month << "-" << c.Day << " " << c.Hour << ":" << c.Minute << ":"
        << c.Second << " offset " << c.Offset;
  }
}

TEST(DateTimeOffset, DayOfWeekCountsFromSunday) {
  EXPECT_EQ(DateTimeOffset{}.DayOfWeek(), 1);                                   // Monday
  EXPECT_EQ(DateTimeOffset::FromParts(1970, 1, 1, 0, 0, 0).DayOfWeek(), 4);     // Thursday
  // The last second of a Sunday still counts as Sunday: the day changes at midnight and is not
  // rounded.
  EXPECT_EQ(DateTimeOffset::FromParts(2024, 6, 2, 23, 59, 59).DayOfWeek(), 0);  // Sunday
  EXPECT_EQ(DateTimeOffset::FromParts(2024, 6, 8, 0, 0, 0).DayOfWeek(), 6);     // Saturday
}

TEST(DateTimeOffset, EqualityComparesInstantsWhateverTheOffset) {
  const auto utc = DateTimeOffset::FromParts(2024, 6, 1, 10, 0, 0);
  // 12:00 at 120 minutes ahead of UTC is 10:00 UTC, the same instant as the value above.
  const auto paris = DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0, 0, 120);
  EXPECT_EQ(utc, paris);
  // 11:00 at +01:00 is also 10:00 UTC, so the single tick in the fraction is all that makes this
  // value later.
  EXPECT_LT(utc, DateTimeOffset::FromParts(2024, 6, 1, 11, 0, 0, 1, 60));
  EXPECT_EQ(paris.ToUniversalTime().ToWireString(), "2024-06-01T10:00:00+00:00");
  EXPECT_EQ(utc.ToOffset(-90).ToWireString(), "2024-06-01T08:30:00-01:30");
}

TEST(DateTimeOffset, UnixSecondsKeepTheFractionAndRefuseNonFiniteValues) {
  const auto epoch = DateTimeOffset::UnixEpochTicks;
  EXPECT_EQ(DateTimeOffset::FromUnixSeconds(0).Ticks, epoch);
  // 1.25 has an exact binary form, so the result can be compared tick for tick: 1250 * 10,000 =
  // 12,500,000 ticks from the epoch.
  EXPECT_EQ(DateTimeOffset::FromUnixSeconds(1.25).Ticks, epoch + 1250 * Ms);
  EXPECT_EQ(DateTimeOffset::FromUnixSeconds(-1.25).Ticks, epoch - 1250 * Ms);
  EXPECT_EQ(DateTimeOffset::FromUnixSeconds(1'717'243'200).ToWireString(),
            "2024-06-01T12:00:00+00:00");
  EXPECT_DOUBLE_EQ(DateTimeOffset::FromUnixMilliseconds(1500).ToUnixSeconds(), 1.5);
  EXPECT_EQ((DateTimeOffset{epoch - 1, 0}.ToUnixMilliseconds()), -1);  // rounds down, not to zero
  // 19,999 ticks are 1.9999 ms, which gives 1: the part of a millisecond is dropped, not rounded
  // up.
  EXPECT_EQ((DateTimeOffset{epoch + 19'999, 0}.ToUnixMilliseconds()), 1);
  EXPECT_THROW(DateTimeOffset::FromUnixSeconds(std::nan("")), std::out_of_range);
  // 1e12 seconds is more than 31,000 years, far past the end of year 9999.
  EXPECT_THROW(DateTimeOffset::FromUnixSeconds(1e12), std::out_of_range);
}

TEST(DateTimeOffset, ParseAcceptsTheIsoShapesOfTheWireReader) {
  struct Case {
    const char* Text;
    const char* Expected;  // wire form of the value read
  };
  // Seconds, the fraction and the minutes of the offset may each be left out, and "-00:00" reads
  // as plain zero.
  const Case cases[] = {
      {"2024-03-05T07:08:09+00:00", "2024-03-05T07:08:09+00:00"},
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09+00:00"},
      {"2024-03-05T07:08:09-00:00", "2024-03-05T07:08:09+00:00"},
      {"2024-03-05T07:08:09.5+01:00", "2024-03-05T07:08:09.5+01:00"},
      {"2024-03-05T07:08:09.1234567-05:30", "2024-03-05T07:08:09.1234567-05:30"},
      // Digits past the seventh are dropped, up to sixteen in all.
      {"2024-03-05T07:08:09.1234567891234567Z", "2024-03-05T07:08:09.1234567+00:00"},
      {"2024-03-05T07:08:09.000Z", "2024-03-05T07:08:09+00:00"},
      {"2024-03-05T07:08:09+02", "2024-03-05T07:08:09+02:00"},
      {"2024-03-05T07:08Z", "2024-03-05T07:08:00+00:00"},
      {"2024-03-05T07:08-03:00", "2024-03-05T07:08:00-03:00"},
      {"2024-02-29T23:59:59+14:00", "2024-02-29T23:59:59+14:00"},
      {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.9999999+00:00"},
  };
  for (const auto& c : cases) {
    DateTimeOffset value;
    // A text that isn't read ends the test here, as there would be no value worth comparing.
    ASSERT_TRUE(DateTimeOffset::TryParseWire(c.Text, value)) << c.Text;
    EXPECT_EQ(value.ToWireString(), c.Expected) << c.Text;
  }
}

TEST(DateTimeOffset, ParseRefusesOtherTexts) {
  // Many rows are near misses of accepted texts: seventeen fraction digits instead of sixteen, an
  // offset one minute past +14:00, or a date alone followed by "Z". Two are valid as local times
  // but not as instants: 0001-01-01T00:00:00+01:00 falls before year 1, and
  // 9999-12-31T23:59:59-01:00 falls in year 10000.
  const char* cases[] = {
      "",
      "2024-03-05T07:08:09+0000",
      "2024-03-05T07:08:09+00:0",
      "2024-03-05 07:08:09Z",
      "2024-03-05t07:08:09Z",
      "2024-03-05T07:08:09z",
      "2024-3-5",
      "2024-03",
      "2024-03-05Z",
      "2024-03-05T07",
      "2024-03-05T07:08:9Z",
      "2024-03-05T07:08:09.Z",
      "2024-03-05T07:08:09.",
      "2024-03-05T07:08:09.12345678912345678Z",
      "2024-03-05T07:08:09Z ",
      " 2024-03-05T07:08:09Z",
      "2024-03-05T07:08:09+01:00x",
      "2024-03-05T07:08:60Z",
      "2024-03-05T07:60:00Z",
      "2024-03-05T24:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "0000-01-01T00:00:00Z",
      "2024-03-05T07:08:09+14:01",
      "2024-03-05T07:08:09+15:00",
      "2024-03-05T07:08:09+01:60",
      "0001-01-01T00:00:00+01:00",
      "9999-12-31T23:59:59-01:00",
      "\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-03-05T07:08:09Z",  // Arabic-Indic digits
      "2024-03-05T07:08:09\"",
      "NaN",
  };
  for (const char* text : cases) {
    // Starts from a known value, so that a refused text that still wrote to its output is noticed.
    DateTimeOffset value = DateTimeOffset::FromParts(2000, 1, 1, 0, 0, 0);
    EXPECT_FALSE(DateTimeOffset::TryParseWire(text, value)) << text;
    EXPECT_EQ(value, DateTimeOffset::FromParts(2000, 1, 1, 0, 0, 0)) << "changed by " << text;
  }
}

TEST(DateTimeOffset, WireFormReadsBackAsTheSameValueAndOffset) {
  const DateTimeOffset values[] = {
      DateTimeOffset{},
      DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 1'230'000, -330),
      DateTimeOffset::FromParts(1999, 12, 31, 23, 59, 59, 9'999'999, 840),
  };
  for (const auto& value : values) {
    DateTimeOffset read;
    ASSERT_TRUE(DateTimeOffset::TryParseWire(value.ToWireString(), read));
    // Ticks and offset are compared one by one because == would accept the same instant with a
    // different offset.
    EXPECT_EQ(read.Ticks, value.Ticks);
    EXPECT_EQ(read.OffsetMinutes, value.OffsetMinutes);
  }
}

TEST(DateTimeOffset, PrintsTheWireForm) {
  std::ostringstream out;
  out << DateTimeOffset::FromParts(2024, 3, 5, 7, 8, 9, 5'000'000, 60);
  EXPECT_EQ(out.str(), "2024-03-05T07:08:09.5+01:00");
}

/// Runs a test under a fixed POSIX zone rule (no zone database needed) and puts the machine's
/// zone back afterwards.
class DateTimeOffsetLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    if (const char* tz = getenv("TZ")) savedTz_ = tz;
    // POSIX counts offsets westwards, so CET-1 is one hour ahead of UTC, and CEST is by default
    // one hour more. Summer time runs from the last Sunday of March at 02:00, the default hour, to
    // the last Sunday of October at 03:00; in 2024 these are 31 March and 27 October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the new TZ; not every local time function is required to read it
    // again by itself.
    tzset();
  }
  void TearDown() override {
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      // A variable that was not set has to be removed again, since an empty TZ does not mean the
      // same as none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> savedTz_;
};

TEST_F(DateTimeOffsetLocal, TextWithoutOffsetTakesTheLocalOffsetOfThatTime) {
  struct Case {
    const char* Text;
    const char* Expected;
  };
  // On 27 October 02:30 comes first at +02:00 and again at +01:00, and the second is taken. On 31
  // March the clocks go from 02:00 to 03:00, so 02:30 never occurs and is read at the offset in
  // force before the change.
  const Case cases[] = {
      {"2024-01-15T12:00:00", "2024-01-15T12:00:00+01:00"},
      {"2024-07-15T12:00:00.25", "2024-07-15T12:00:00.25+02:00"},
      {"2024-07-15", "2024-07-15T00:00:00+02:00"},
      {"2024-07-15T08:30", "2024-07-15T08:30:00+02:00"},
      // Passed twice when the clocks go back, skipped when they go forward: standard time.
      {"2024-10-27T02:30:00", "2024-10-27T02:30:00+01:00"},
      {"2024-03-31T02:30:00", "2024-03-31T02:30:00+01:00"},
      {"2024-03-31T03:30:00", "2024-03-31T03:30:00+02:00"},
  };
  for (const auto& c : cases) {
    DateTimeOffset value;
    ASSERT_TRUE(DateTimeOffset::TryParseWire(c.Text, value)) << c.Text;
    EXPECT_EQ(value.ToWireString(), c.Expected) << c.Text;
  }
}

TEST_F(DateTimeOffsetLocal, ToLocalTimeUsesTheOffsetInForceAtThatInstant) {
  EXPECT_EQ(DateTimeOffset::FromParts(2024, 7, 15, 10, 0, 0).ToLocalTime().ToWireString(),
            "2024-07-15T12:00:00+02:00");
  // The value's own offset must be undone first: 10:00 at -05:00 is 15:00 UTC, which is 16:00 in
  // winter time.
  EXPECT_EQ(DateTimeOffset::FromParts(2024, 1, 15, 10, 0, 0, 0, -300).ToLocalTime().ToWireString(),
            "2024-01-15T16:00:00+01:00");
  // One second either side of the change back to standard time.
  EXPECT_EQ(DateTimeOffset::FromParts(2024, 10, 27, 0, 59, 59).ToLocalTime().ToWireString(),
            "2024-10-27T02:59:59+02:00");
  // The change happens at 03:00 summer time, which is 01:00 UTC, so this instant is the first with
  // the standard offset.
  EXPECT_EQ(DateTimeOffset::FromParts(2024, 10, 27, 1, 0, 0).ToLocalTime().ToWireString(),
            "2024-10-27T02:00:00+01:00");
}

}  // namespace
}  // namespace aislewing
