/*
 * Pins down which JSON texts the reader takes in strict and lenient mode, and what the parsed tree
 * keeps. The accept table runs its texts through both modes by way of a helper that turns a thrown
 * JsonError into false. The later tests parse in the default mode and inspect the tree, and the
 * last one hands it to JsonWriter to check that compact text survives the round trip.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/JsonReader.hpp"
#include "common/JsonWriter.hpp"

namespace aislewing {
namespace {

std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Only JsonError counts as a refusal; another exception type escapes and fails the test instead of
// passing as bad input.
bool Reads(std::string_view text, JsonReadMode mode) {
  try {
    JsonReader::Parse(text, mode);
    return true;
  } catch (const JsonError&) {
    return false;
  }
}

TEST(JsonReader, AcceptsStandardJsonAndRefusesEverythingElse) {
  struct Case {
    std::string Text;
    bool Strict;
    bool Lenient;
  };
  // The modes differ in four rows: a trailing comma in an array or an object, a line comment and a
  // block comment. Lenient does not lift the depth cap, so 64 levels read and 65 fail in both.
  const Case cases[] = {
      {"{}", true, true},
      {" \r\n\t[true, false, null] \n", true, true},
      {"\"\xC3\xA9\"", true, true},
      {"-0.5e+3", true, true},
      {Nested(64), true, true},
      {Nested(65), false, false},
      {"[1,2,]", false, true},
      {R"({"a":1,})", false, true},
      {"// note\n[1]", false, true},
      {"[1 /* one */, 2]", false, true},
      {"[1,,2]", false, false},
      {"", false, false},
      {"   ", false, false},
      {"1 2", false, false},
      {"[1]x", false, false},
      {"{} {}", false, false},
      {"NaN", false, false},
      {"[Infinity]", false, false},
      {"[01]", false, false},
      {"[1.]", false, false},
      {"[+1]", false, false},
      {R"({"a"})", false, false},
      {R"({'a':1})", false, false},
      {"\"\xC3\"", false, false},
      {"\"\xED\xA0\x80\"", false, false},
      {"\"tab\there\"", false, false},
      {"[nul]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reads(c.Text, JsonReadMode::Strict), c.Strict) << c.Text;
    EXPECT_EQ(Reads(c.Text, JsonReadMode::Lenient), c.Lenient) << c.Text;
  }
}

TEST(JsonReader, ErrorsSayWhatAndWhere) {
  try {
    // Counted from zero, the trailing comma is byte 4 and the bracket that makes it an error is
    // byte 5. No mode is passed, so the default must refuse it.
    JsonReader::Parse("[1,2,]");
    FAIL() << "expected a failure";
  } catch (const JsonError& error) {
    EXPECT_NE(std::string(error.what()).find("byte 5"), std::string::npos) << error.what();
  }
}

TEST(JsonReader, BuildsAnOrderedTreeKeepingNumberTextAndDuplicates) {
  const auto value = JsonReader::Parse(
      R"({"b":1.50,"a":[1e5,-0,12345678901234567890123,"x\u00e9\n"],"b":{"c":null},"t":true})");
  const auto& object = value.AsObject();
  // The repeated "b" keeps both entries, hence four members and not three.
  ASSERT_EQ(object.size(), 4u);
  EXPECT_EQ(object.AllMembers()[0].Name, "b");
  EXPECT_EQ(object.AllMembers()[0].Value.NumberText(), "1.50");
  EXPECT_EQ(object.AllMembers()[1].Name, "a");
  const auto& items = object.AllMembers()[1].Value.AsArray();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].NumberText(), "1e5");
  EXPECT_EQ(items[1].NumberText(), "-0");
  EXPECT_EQ(items[2].NumberText(), "12345678901234567890123");
  EXPECT_EQ(items[3].AsString(), "x\xC3\xA9\n");
  // The last of a repeated name is the one found.
  ASSERT_NE(object.Find("b"), nullptr);
  EXPECT_TRUE(object.Find("b")->IsObject());
  EXPECT_TRUE(object.Find("b")->AsObject().Find("c")->IsNull());
  EXPECT_TRUE(object.Find("t")->AsBool());
  // Lookup is case-sensitive, and a missing name gives a null pointer.
  EXPECT_EQ(object.Find("B"), nullptr);
}

TEST(JsonReader, LongStringsAndNumbersSplitAcrossBuffersArriveWhole) {
  const std::string longText(5000, 'x');
  const std::string longNumber = "1." + std::string(3000, '5');
  const auto value =
      JsonReader::Parse("{\"" + longText + "\":[\"" + longText + "\"," + longNumber + "]}");
  const auto& member = value.AsObject().AllMembers().at(0);
  EXPECT_EQ(member.Name, longText);
  EXPECT_EQ(member.Value.AsArray().at(0).AsString(), longText);
  EXPECT_EQ(member.Value.AsArray().at(1).NumberText(), longNumber);
}

TEST(JsonReader, FreeValueReadsAndWritesBackTheSameCompactText) {
  const std::string text = R"({"v":1,"n":[0.10,1E+400,-5e-7],"s":"\u003C","o":{},"e":[],"z":null})";
  std::string out;
  JsonWriter(out).Value(JsonReader::Parse(text));
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace aislewing
