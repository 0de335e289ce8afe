/*
 * Pins down how the Text functions treat UTF-8 strings: counting and cutting by UTF-16 units,
 * replacing malformed bytes, converting, changing case, comparing and trimming. Most tests walk a
 * table of inputs and expected results, with SCOPED_TRACE naming the row in a failure. Several
 * loops also hold two functions against each other, so that length agrees with conversion,
 * validity with sanitising, and equality with hashing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Text.hpp"

namespace aislewing {
namespace {

const std::string Smile = "\U0001F600";         // one supplementary code point: two UTF-16 units
const std::string Fffd = "\xEF\xBF\xBD";        // U+FFFD
const std::string FullwidthA = "\xEF\xBC\xA1";  // U+FF21

TEST(Text, Utf16LengthCountsCodeUnits) {
  struct Case {
    std::string Input;
    std::size_t Units;
  };
  // Units are counted, not bytes: the six bytes of "a" + Smile + "b" give 1 + 2 + 1 = 4. C0 can
  // begin no valid sequence and AF cannot stand alone, so each becomes its own U+FFFD.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},  // été
      {"\xE2\x82\xAC", 1},       // €
      {Smile, 2},
      {"a" + Smile + "b", 4},
      {"\xFF", 1},      // one stray byte is one U+FFFD
      {"\xE2\x82", 1},  // a truncated sequence is one U+FFFD
      {"\xC0\xAF", 2},  // an overlong form is two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    EXPECT_EQ(Text::Utf16Length(c.Input), c.Units);
    // The count must match a real conversion, malformed rows included, or limits computed from it
    // would be off.
    EXPECT_EQ(Text::ToUtf16(c.Input).size(), c.Units);
  }
}

TEST(Text, TruncateUtf16NeverSplitsACodePoint) {
  struct Case {
    std::string Input;
    std::size_t MaxUnits;
    std::string Expected;
  };
  // The limit is in units, so "h\xC3\xA9" fits into 2 although it takes three bytes. The last
  // literal is split after \xFF because c and d are hex digits and would be read as part of the
  // escape.
  const Case cases[] = {
      {"abcdefghij", 8, "abcdefgh"},
      {"abc", 8, "abc"},
      {"abc", 0, ""},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"a" + Smile + "b", 1, "a"},
      {"a" + Smile + "b", 2, "a"},  // the pair does not fit in one unit
      {"a" + Smile + "b", 3, "a" + Smile},
      {"a" + Smile + "b", 4, "a" + Smile + "b"},
      {"ab\xFF"
       "cd",
       3, "ab" + Fffd},  // malformed input comes out sanitised
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input + " / " + std::to_string(c.MaxUnits));
    EXPECT_EQ(Text::TruncateUtf16(c.Input, c.MaxUnits), c.Expected);
  }
}

TEST(Text, SanitizeReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  struct Case {
    const char* Name;
    std::string Input;
    std::string Expected;
  };
  const std::string r = Fffd;
  // In the standard example F1 80 80, E1 80 and C2 are three cut-off sequences and give one U+FFFD
  // each, while the lone 80 and then 80 BF give one per byte. ED A0, E0 80 and F4 90 are already
  // impossible after the first byte, so every byte there is replaced separately. The row with \0
  // passes its length, since the string would otherwise end at the zero.
  const Case cases[] = {
      {"valid text is kept", "a\xC3\xA9\xE2\x82\xAC" + Smile + r,
       "a\xC3\xA9\xE2\x82\xAC" + Smile + r},
      // The example of the Unicode standard (table 3-8).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"overlong two-byte form", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "ab\xF0\x9F\x98", "ab" + r},
      {"stray bytes", "\x80\xFE\xFF", r + r + r},
      {"control characters are valid", std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Text::SanitizeUtf8(c.Input), c.Expected);
    // Text is valid exactly when sanitising leaves it unchanged. A U+FFFD already present in the
    // input is valid too, as the first row shows.
    EXPECT_EQ(Text::IsValidUtf8(c.Input), c.Input == c.Expected);
    EXPECT_TRUE(Text::IsValidUtf8(Text::SanitizeUtf8(c.Input)));
  }
}

TEST(Text, ConvertsBetweenUtf8AndUtf16) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC" + Smile;
  const std::u16string utf16 = Text::ToUtf16(text);
  EXPECT_EQ(utf16, (std::u16string{u'A', u'\u00E9', u'\u20AC', 0xD83D, 0xDE00}));
  EXPECT_EQ(Text::ToUtf8(utf16), text);
  // Unpaired surrogates cannot be written as UTF-8.
  EXPECT_EQ(Text::ToUtf8(std::u16string{u'a', 0xD83D, u'b', 0xDE00}), "a" + Fffd + "b" + Fffd);
}

TEST(Text, InvariantCaseMapsEachCodePointSimply) {
  struct Case {
    std::string Input;
    std::string Upper;
    std::string Lower;
  };
  const Case cases[] = {
      {"Hello, World 42", "HELLO, WORLD 42", "hello, world 42"},
      {"stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},  // ß has no simple upper case
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // σς -> ΣΣ -> σσ
      {"\xC4\xB1", "\xC4\xB1", "\xC4\xB1"},                          // dotless ı stays
      {"\xC4\xB0", "\xC4\xB0", "\xC4\xB0"},                          // dotted İ stays
      {"i", "I", "i"},
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    EXPECT_EQ(Text::ToUpperInvariant(c.Input), c.Upper);
    // Lower case is taken from the upper-case result, not from the input, so what the first
    // mapping merges stays merged: a final sigma comes back as an ordinary one.
    EXPECT_EQ(Text::ToLowerInvariant(c.Upper), c.Lower);
  }
}

// Reduces a comparison result to -1, 0 or 1, because the tests rely on its sign and not on its
// size: -32 gives 0 - 1 = -1.
int Sign(int value) {
  return (value > 0) - (value < 0);
}

TEST(Text, OrdinalComparisonFollowsUtf16CodeUnits) {
  struct Case {
    std::string A;
    std::string B;
    int Ordinal;
    int IgnoreCase;
  };
  // 'Z' (0x5A) sorts before 'a' (0x61), but after 'A' (0x41) once case is ignored. In the last row
  // ß keeps its place in upper case and is greater than 'S', so it does not equal "SS".
  const Case cases[] = {
      {"abc", "abc", 0, 0},
      {"abc", "abd", -1, -1},
      {"ab", "abc", -1, -1},
      {"Zebra", "apple", -1, 1},
      {"HELLO", "hello", -1, 0},
      {"_", "a", -1, 1},  // ignoring case compares upper-case: '_' > 'A'
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", -1, 0},
      // U+FF21 is one unit 0xFF21; the emoji starts with 0xD83D, so it sorts first, unlike
      // in UTF-8 byte order.
      {FullwidthA, Smile, 1, 1},
      {"x" + Smile, "x" + FullwidthA, -1, -1},
      {"\xEF\xBD\x81", FullwidthA, 1, 0},  // fullwidth a and A
      {"stra\xC3\x9F"
       "e",
       "STRASSE", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.A + " vs " + c.B);
    EXPECT_EQ(Sign(Text::CompareOrdinal(c.A, c.B)), c.Ordinal);
    // Swapping the arguments must flip the sign, which sorting and ordered containers depend on.
    EXPECT_EQ(Sign(Text::CompareOrdinal(c.B, c.A)), -c.Ordinal);
    EXPECT_EQ(Sign(Text::CompareOrdinalIgnoreCase(c.A, c.B)), c.IgnoreCase);
    EXPECT_EQ(Sign(Text::CompareOrdinalIgnoreCase(c.B, c.A)), -c.IgnoreCase);
    EXPECT_EQ(Text::EqualsOrdinalIgnoreCase(c.A, c.B), c.IgnoreCase == 0);
    // Equal keys must hash alike; unequal ones may collide, so nothing is asked of them.
    if (c.IgnoreCase == 0) {
      EXPECT_EQ(Text::HashOrdinalIgnoreCase(c.A), Text::HashOrdinalIgnoreCase(c.B));
    }
  }
}

TEST(Text, IgnoreCaseFunctorsKeyContainers) {
  std::unordered_map<std::string, int, Text::IgnoreCaseHash, Text::IgnoreCaseEqual> hashed;
  hashed["Content-Type"] = 1;
  // Finds the entry made by the other spelling and overwrites its value, so the map still holds
  // one key.
  hashed["CONTENT-TYPE"] = 2;
  EXPECT_EQ(hashed.size(), 1u);
  // Looking up by string_view compiles only while both functors are transparent, as a view does
  // not convert implicitly to std::string.
  EXPECT_EQ(hashed.find(std::string_view("content-type"))->second, 2);

  std::map<std::string, int, Text::IgnoreCaseLess> ordered{{"b", 2}, {"A", 1}, {"C", 3}};
  EXPECT_EQ(ordered.count(std::string_view("a")), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "b", "C"}));

  // The units sort as 0x42, 0x61, 0x62, 0xD83D, 0xFF21. Byte order would swap the last two, since
  // FullwidthA starts with EF and Smile with F0.
  std::vector<std::string> names{"b", FullwidthA, "B", Smile, "a"};
  std::sort(names.begin(), names.end(), Text::OrdinalLess{});
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", Smile, FullwidthA}));
}

TEST(Text, TrimRemovesDotNetWhiteSpace) {
  struct Case {
    std::string Input;
    std::string Trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\x1F", "x\x1F"},                        // unit separator is not white space
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9\xC2\x85", "x"},  // NBSP, ideographic space, U+2029, NEL
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},                          // narrow NBSP, math space
      {" \xC3\xA9 ", "\xC3\xA9"},
      {"a \xFF ", "a \xFF"},  // a malformed byte is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    EXPECT_EQ(Text::Trim(c.Input), c.Trimmed);
    // Blank means that trimming leaves nothing, so both functions must share one idea of white
    // space.
    EXPECT_EQ(Text::IsNullOrWhiteSpace(c.Input), c.Trimmed.empty());
  }
  EXPECT_EQ(Text::TrimStart("  a  "), "a  ");
  EXPECT_EQ(Text::TrimEnd("  a  "), "  a");
}

}  // namespace
}  // namespace aislewing
