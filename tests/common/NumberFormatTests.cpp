/*
 * Pins the text that FormatNumber gives for doubles and integers, the formats it refuses and the
 * rounding of Round1. Tables of doubles go through ExpectFormats, while integers are passed
 * directly because large ones would lose digits in a table of doubles. Three ways of rounding meet
 * here: standard formats round the exact value with midpoints away from zero, custom patterns
 * first reduce a double to 15 digits, and Round1 sends ties to the even tenth.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/NumberFormat.hpp"

namespace aislewing {
namespace {

// Value is a double even where a row says 3 or 0, so whole numbers in the tables test the
// floating-point path.
struct DoubleCase {
  double Value;
  const char* Format;
  const char* Expected;
};

void ExpectFormats(std::initializer_list<DoubleCase> cases) {
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(testing::Message() << c.Value << " as \"" << c.Format << "\"");
    EXPECT_EQ(FormatNumber(c.Value, c.Format), c.Expected);
  }
}

// A midpoint counts if the double is exactly one: 0.125 is, and F2 gives 0.13, but 2.675 is stored
// slightly lower and gives 2.67. A negative value that rounds to zero keeps its sign, and F
// without a precision means two decimals.
TEST(NumberFormat, FixedRoundsTheExactValueWithMidpointsAwayFromZero) {
  ExpectFormats({
      {2.5, "F0", "3"},
      {-2.5, "F0", "-3"},
      {0.5, "F0", "1"},
      {1.5, "F0", "2"},
      {0.25, "F1", "0.3"},
      {0.125, "F2", "0.13"},
      {12.345, "F2", "12.35"},  // the double lies just above 12.345
      {1.005, "F2", "1.00"},    // ... and this one just below 1.005
      {2.675, "F2", "2.67"},
      {1234.5678, "F1", "1234.6"},
      {3, "F", "3.00"},
      {0, "F3", "0.000"},
      {1e-10, "F2", "0.00"},
      {-0.001, "F2", "-0.00"},
      {9.996, "F2", "10.00"},
      {1e20, "F0", "100000000000000000000"},
      {123.456, "f1", "123.5"},
  });
}

// P multiplies by 100 before it rounds: 0.125 becomes 12.5 and P0 gives 13 %. Separators are
// placed after rounding, so 999.5 gains one as 1,000.
TEST(NumberFormat, NumberAndPercentGroupThousands) {
  ExpectFormats({
      {1234567.891, "N0", "1,234,568"},
      {999.5, "N0", "1,000"},
      {1234.5, "N", "1,234.50"},
      {-1234.56, "N1", "-1,234.6"},
      {123, "N2", "123.00"},
      {0, "N0", "0"},
      {0.5, "P0", "50 %"},
      {0.125, "P1", "12.5 %"},
      {0.125, "P0", "13 %"},
      {0.0125, "P", "1.25 %"},
      {12345.6, "P0", "1,234,560 %"},
      {-0.25, "P0", "-25 %"},
  });
}

// The rows turn to exponent form when the integer part has more digits than the larger of 15 and
// the number of significant digits. 1e15 has 16 integer digits and turns; 12345678901234568 has 17
// of both and stays plain. On the small side, 0.0001 is plain and 1e-5 is not.
TEST(NumberFormat, DefaultIsTheShortestRoundTripText) {
  ExpectFormats({
      {0, "", "0"},
      {-0.0, "", "-0"},
      {1, "", "1"},
      {-60, "", "-60"},
      {123.456, "", "123.456"},
      {0.1 + 0.2, "", "0.30000000000000004"},
      {1e14, "", "100000000000000"},
      {1e15, "", "1E+15"},
      {1.5e15, "R", "1.5E+15"},
      {12345678901234568.0, "", "12345678901234568"},
      {1.2345678901234568e17, "", "1.2345678901234568E+17"},
      {0.0001, "", "0.0001"},
      {1e-5, "", "1E-05"},
      {-1.25e-7, "G", "-1.25E-07"},
      {1.5e300, "", "1.5E+300"},
      {5e-324, "", "5E-324"},
      {std::numeric_limits<double>::max(), "", "1.7976931348623157E+308"},
  });
}

// The form is chosen after rounding: 9999999999.5 rounds to 1e10 at ten digits, which has eleven
// integer digits, one more than the precision, and so prints as 1E+10. Trailing zeros are dropped.
TEST(NumberFormat, GeneralWithPrecisionRoundsToSignificantDigits) {
  ExpectFormats({
      {1234567890123.0, "G10", "1.23456789E+12"},
      {2.0 / 3, "G10", "0.6666666667"},
      {123.456789012345, "G10", "123.456789"},
      {0.1, "G10", "0.1"},
      {1e10, "G10", "1E+10"},
      {9999999999.5, "G10", "1E+10"},
      {1e-5, "G10", "1E-05"},
      {0.0001, "G10", "0.0001"},
      {125, "G2", "1.3E+02"},
      {0.125, "G2", "0.13"},
      {0, "G10", "0"},
  });
}

TEST(NumberFormat, NonFiniteValuesHaveTheirNames) {
  for (const char* format : {"", "F2", "N0", "G10", "0.###"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(FormatNumber(std::numeric_limits<double>::quiet_NaN(), format), "NaN");
    EXPECT_EQ(FormatNumber(std::numeric_limits<double>::infinity(), format), "Infinity");
    EXPECT_EQ(FormatNumber(-std::numeric_limits<double>::infinity(), format), "-Infinity");
  }
}

// A 0 forces a digit and a # shows one if it is needed: 5 under 00 is 05, and 0.5 under #.## is
// .5. Unlike the fixed format, a negative value that rounds to zero loses its sign.
TEST(NumberFormat, CustomPatternsSeeTheDoubleThroughFifteenDigits) {
  ExpectFormats({
      {1.23456, "0.###", "1.235"},
      {2, "0.###", "2"},
      {0.0005, "0.###", "0.001"},
      {1.005, "0.##", "1.01"},  // 15 digits make it 1.00500000000000, then half up
      {1.23456, "0.#####", "1.23456"},
      {-1.5, "0.#", "-1.5"},
      {-0.0001, "0.##", "0"},
      {1.5, "0.00", "1.50"},
      {1, "0.0#", "1.0"},
      {0.5, "#.##", ".5"},
      {5, "00", "05"},
      {1234567, "#,0", "1,234,567"},
      {12.34, "0.0 km", "12.3 km"},
  });
}

TEST(NumberFormat, IntegersKeepEveryDigit) {
  EXPECT_EQ(FormatNumber(42), "42");
  // D4 pads the digits to four and doesn't count the sign.
  EXPECT_EQ(FormatNumber(-42, "D4"), "-0042");
  EXPECT_EQ(FormatNumber(1234567, "N0"), "1,234,567");
  EXPECT_EQ(FormatNumber(1234, "N"), "1,234.00");
  EXPECT_EQ(FormatNumber(5, "F1"), "5.0");
  EXPECT_EQ(FormatNumber(3, "P0"), "300 %");
  EXPECT_EQ(FormatNumber(7, "00"), "07");
  EXPECT_EQ(FormatNumber(-5, "0.##"), "-5");
  // The lowest value has no positive counterpart in its type, so negating it there would overflow.
  EXPECT_EQ(FormatNumber(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatNumber(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // This is usually a character type, but it must print as a number.
  EXPECT_EQ(FormatNumber(std::uint8_t{200}), "200");
  // This is 2^53 + 1, which a double can't hold; the final 3 shows that integers aren't converted
  // to double.
  EXPECT_EQ(FormatNumber(std::int64_t{9007199254740993}, "N0"), "9,007,199,254,740,993");
}

// D works for integers but not for doubles. F1000 fails on its precision, since F itself is
// supported.
TEST(NumberFormat, UnsupportedStandardFormatsThrow) {
  EXPECT_THROW(FormatNumber(1.0, "D2"), std::invalid_argument);
  EXPECT_THROW(FormatNumber(1.0, "Q"), std::invalid_argument);
  EXPECT_THROW(FormatNumber(1, "X"), std::invalid_argument);
  EXPECT_THROW(FormatNumber(1.0, "F1000"), std::invalid_argument);
}

// 0.25 is exactly halfway and goes to 0.2, where the F1 format gives 0.3. The results are compared
// exactly, so they must equal the double that the decimal literal gives.
TEST(NumberFormat, Round1RoundsHalvesOfTheTenthToEven) {
  struct Case {
    double Value;
    double Expected;
  };
  const Case cases[] = {
      {0.25, 0.2},   {0.75, 0.8},   {1.25, 1.2},     {-0.25, -0.2},
      {12.34, 12.3}, {12.36, 12.4}, {-12.36, -12.4}, {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(Round1(c.Value), c.Expected);
  }
}

}  // namespace
}  // namespace aislewing
