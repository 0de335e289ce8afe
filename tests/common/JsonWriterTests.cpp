/*
 * Checks the exact text JsonWriter produces for numbers, strings, dates, nested containers and
 * parsed values, in strict and relaxed escaping and in compact and indented layout. A writer
 * appends to a string the caller owns, so the tests build output through calls in document order
 * and then compare that string. Doubles are also read back with strtod and compared with
 * std::to_chars. The failure tests check that AppendJson leaves the target string as it was when a
 * value cannot be written.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "common/JsonWriter.hpp"

namespace aislewing {
namespace {

std::string WriteDouble(double value) {
  std::string out;
  JsonWriter(out).Double(value);
  return out;
}

// The result includes the surrounding quotes, which callers must add to what they expect. The
// second option is the indent switch, off here.
std::string Escaped(std::string_view text, JsonEscaping escaping) {
  std::string out;
  JsonWriter writer(out, {escaping, false});
  writer.String(text);
  return out;
}

TEST(JsonWriter, DoublesUseTheShortestRoundTripTextLaidOutByTheWireRule) {
  struct Case {
    double Value;
    const char* Expected;
  };
  // The rows mark where the layout changes: 0.0001 stays plain but 0.00001 becomes 1E-05, with at
  // least two exponent digits, and 1e14 stays plain but 1e15 becomes 1E+15. Size alone does not
  // decide, since the 17-digit integer is written plainly while the smaller 1e16 takes an
  // exponent. That integer ends in 8 because doubles of this size are 2 apart and
  // 12345678901234567 is not one of them.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "1E-05"},
      {0.00000015, "1.5E-07"},
      {-0.00012345, "-0.00012345"},
      {1e14, "100000000000000"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E+15"},
      {1e16, "1E+16"},
      {12345678901234567.0, "12345678901234568"},
      {1.2345678901234568e17, "1.2345678901234568E+17"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
      {-1.7976931348623157e308, "-1.7976931348623157E+308"},
      {5e-324, "5E-324"},
      {2.2250738585072014e-308, "2.2250738585072014E-308"},
      {51.123456789, "51.123456789"},
  };
  for (const auto& c : cases) {
    const auto text = WriteDouble(c.Value);
    // This comparison is what checks the sign of -0.0, because the numeric one below treats -0.0
    // and 0.0 as equal.
    EXPECT_EQ(text, c.Expected) << c.Value;
    // The text must read back as exactly the same value.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.Value) << text;
  }
}

// The significant digits of a number's text: no sign, point, exponent, leading or trailing zeros.
std::string SignificantDigits(std::string_view text) {
  // Without an exponent the search gives npos, and substr then keeps the whole text.
  text = text.substr(0, text.find_first_of("eE"));
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Stripping zeros at both ends makes layouts comparable: "-0.00012345" gives 000012345 and then
  // 12345, and both "100" and "1e+02" give 1.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

TEST(JsonWriter, DoublesHaveTheDigitsOfToCharsForAnyBitPattern) {
  // The fixed seed makes the engine repeat the same sequence, so a failing value comes up again on
  // the next run.
  std::mt19937_64 engine(7);
  const double scales[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  for (int i = 0; i < 200000; ++i) {
    // Any bit pattern, and short decimals such as coordinates and prices.
    const double value = i % 2 == 0 ? std::bit_cast<double>(engine())
                                    : static_cast<double>(engine() % 100000000) / scales[i % 10];
    // Random bit patterns include NaN and infinities, which the writer rejects with an exception,
    // and zero would leave no significant digits to compare.
    if (!std::isfinite(value) || value == 0) continue;
    const auto text = WriteDouble(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    char reference[64];
    // Without a precision argument, to_chars gives the shortest digits that round-trip. It adds no
    // terminating null, so the end pointer has to bound the view below.
    const auto end =
        std::to_chars(reference, reference + sizeof reference, value, std::chars_format::scientific)
            .ptr;
    ASSERT_EQ(SignificantDigits(text), SignificantDigits(std::string_view(reference, end))) << text;
  }
}

TEST(JsonWriter, IntegersArePlainDigitsUpToTheirLimits) {
  struct Case {
    std::int64_t Value;
    const char* Expected;
  };
  // The lowest 64-bit value matters because its magnitude, 9223372036854775808, does not fit in
  // int64_t, so it cannot be written by negating it in that type first.
  const Case cases[] = {
      {0, "0"},
      {-7, "-7"},
      {std::numeric_limits<std::int32_t>::max(), "2147483647"},
      {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter(out).Int(c.Value);
    EXPECT_EQ(out, c.Expected);
  }
}

TEST(JsonWriter, NonFiniteNumbersFailTheWholeWriteAndLeaveNothing) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double value : bad) {
    // The valid 1.5 comes first so that the failure happens partway through the array; the earlier
    // content must still be all that is left.
    std::vector<double> values = {1.5, value};
    std::string out = "kept";
    EXPECT_THROW(AppendJson(out, values), JsonWriteError);
    EXPECT_EQ(out, "kept");
    EXPECT_THROW(JsonValue::FromDouble(value), JsonWriteError);
  }
}

TEST(JsonWriter, EscapesStrictlyOrRelaxed) {
  struct Case {
    const char* Name;
    // A std::string rather than a char pointer, because the "controls" row contains a null byte
    // and gives its length explicitly.
    std::string Input;
    const char* Strict;
    const char* Relaxed;
  };
  const Case cases[] = {
      {"plain", "Hello, world 123", "Hello, world 123", "Hello, world 123"},
      {"quote", "a\"b", "a\\u0022b", "a\\\"b"},
      {"html and plus", "<a href='x'>&+`",
       "\\u003Ca href=\\u0027x\\u0027\\u003E\\u0026\\u002B\\u0060", "<a href='x'>&+`"},
      {"backslash", "a\\b", "a\\\\b", "a\\\\b"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\b\\t\\n\\f\\r"},
      {"controls", std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001F\\u007F",
       "\\u0000\\u0001\\u001F\\u007F"},
      {"latin letter", "caf\xC3\xA9", "caf\\u00E9", "caf\xC3\xA9"},
      {"cjk", "\xE4\xB8\xAD\xE6\x96\x87", "\\u4E2D\\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       "a\\u00A0b", "a\\u00A0b"},
      {"C1 control", "\xC2\x85", "\\u0085", "\\u0085"},
      {"line separator", "\xE2\x80\xA8", "\\u2028", "\\u2028"},
      {"paragraph separator", "\xE2\x80\xA9", "\\u2029", "\\u2029"},
      {"byte order mark", "\xEF\xBB\xBF", "\\uFEFF", "\\uFEFF"},
      {"zero width space stays", "\xE2\x80\x8B", "\\u200B", "\xE2\x80\x8B"},
      {"private use", "\xEE\x80\x80", "\\uE000", "\\uE000"},
      {"unassigned", "\xCD\xB8", "\\u0378", "\\u0378"},
      {"non-BMP", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00", "\\uD83D\\uDE00"},
      {"replacement character", "\xEF\xBF\xBD", "\\uFFFD", "\xEF\xBF\xBD"},
      {"truncated two-byte", "a\xC3", "a\\uFFFD", "a\xEF\xBF\xBD"},
      {"lone continuation", "\x80z", "\\uFFFDz", "\xEF\xBF\xBDz"},
      {"overlong", "\xC0\xAF", "\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated four-byte", "\xF0\x9F\x98!", "\\uFFFD!", "\xEF\xBF\xBD!"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.Input, JsonEscaping::Strict), std::string("\"") + c.Strict + "\"")
        << c.Name;
    EXPECT_EQ(Escaped(c.Input, JsonEscaping::Relaxed), std::string("\"") + c.Relaxed + "\"")
        << c.Name;
  }
}

TEST(JsonWriter, MemberNamesAreEscapedLikeStrings) {
  std::string out;
  JsonWriter writer(out);
  writer.StartObject();
  writer.Name("L:A<B");
  writer.Int(1);
  writer.EndObject();
  EXPECT_EQ(out, R"({"L:A\u003CB":1})");
}

TEST(JsonWriter, DateTimesUseTheWireFormUnescaped) {
  struct Case {
    DateTimeOffset Value;
    const char* Expected;
  };
  const Case cases[] = {
      {DateTimeOffset{}, R"("0001-01-01T00:00:00+00:00")"},
      {DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5), R"("2024-06-01T12:30:05+00:00")"},
      {DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5, 5'000'000),
       R"("2024-06-01T12:30:05.5+00:00")"},
      {DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5, 2'500'000),
       R"("2024-06-01T12:30:05.25+00:00")"},
      {DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5, 1'234'567),
       R"("2024-06-01T12:30:05.1234567+00:00")"},
      {DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5, 0, -150), R"("2024-06-01T12:30:05-02:30")"},
      {DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5, 0, 330), R"("2024-06-01T12:30:05+05:30")"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter(out).DateTime(c.Value);
    EXPECT_EQ(out, c.Expected);
  }
}

TEST(JsonWriter, CompactOutputHasNoWhitespace) {
  std::string out;
  JsonWriter writer(out);
  writer.StartObject();
  writer.Name("a");
  writer.StartArray();
  writer.Int(1);
  writer.Null();
  writer.StartObject();
  writer.EndObject();
  writer.StartArray();
  writer.EndArray();
  writer.EndArray();
  writer.Name("b");
  writer.Bool(false);
  writer.EndObject();
  EXPECT_EQ(out, R"({"a":[1,null,{},[]],"b":false})");
}

TEST(JsonWriter, IndentedOutputHasOneMemberPerLine) {
  std::string out;
  // Nesting adds two spaces per level. Empty containers stay closed on the same line, and no
  // newline follows the last brace.
  JsonWriter writer(out, {JsonEscaping::Strict, true});
  writer.StartObject();
  writer.Name("name");
  writer.Null();
  writer.Name("nested");
  writer.StartObject();
  writer.Name("on");
  writer.Bool(true);
  writer.EndObject();
  writer.Name("empty");
  writer.StartObject();
  writer.EndObject();
  writer.Name("list");
  writer.StartArray();
  writer.Int(1);
  writer.String("x");
  writer.EndArray();
  writer.Name("none");
  writer.StartArray();
  writer.EndArray();
  writer.EndObject();
  EXPECT_EQ(out,
            "{\n"
            "  \"name\": null,\n"
            "  \"nested\": {\n"
            "    \"on\": true\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"none\": []\n"
            "}");
}

TEST(JsonWriter, NestingOf64LevelsIsWrittenAndTheNextFails) {
  std::string out;
  JsonWriter writer(out);
  for (int i = 0; i < JsonWriter::MaxDepth; ++i) writer.StartArray();
  // The refused 65th call must leave the writer usable and add no bracket, or the 64 closing calls
  // below would not give balanced output.
  EXPECT_THROW(writer.StartArray(), JsonWriteError);
  for (int i = 0; i < JsonWriter::MaxDepth; ++i) writer.EndArray();
  EXPECT_EQ(out, std::string(64, '[') + std::string(64, ']'));
}

TEST(JsonWriter, FreeValuesAreWrittenTokenByTokenWithTheirNumberText) {
  const auto value =
      JsonReader::Parse(R"( { "b" : 1.50, "a" : [ 1e5, -0, "<\u00e9>" ], "b" : null } )");
  std::string strict;
  JsonWriter(strict).Value(value);
  EXPECT_EQ(strict, R"({"b":1.50,"a":[1e5,-0,"\u003C\u00E9\u003E"],"b":null})");
  std::string relaxed;
  JsonWriter(relaxed, {JsonEscaping::Relaxed, false}).Value(value);
  EXPECT_EQ(relaxed, "{\"b\":1.50,\"a\":[1e5,-0,\"<\xC3\xA9>\"],\"b\":null}");
}

TEST(JsonWriter, UndefinedFreeValueCannotBeWritten) {
  // A default-constructed JsonValue is undefined, which is not the same as null. It follows a
  // writable element, so the error comes after the array has begun, and "x" must still be left
  // alone.
  JsonArray items = {JsonValue(true), JsonValue()};
  std::string out = "x";
  EXPECT_THROW(AppendJson(out, JsonValue(items)), JsonUndefinedError);
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace aislewing
