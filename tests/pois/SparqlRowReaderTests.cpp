/*
 * Holds the streamed SPARQL row reader to the results of a plain reading through the whole JSON
 * tree. Both readings are reduced to an Outcome, either rows or a message, so one helper can
 * compare them directly. Fixed answers pin the row contents, the caps and the refusals, and a
 * generator then sends thousands of partly damaged answers through the same comparison. The
 * generator's seed is constant, so a failing answer comes back on the next run with the same
 * standard library.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/JsonReader.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/detail/SparqlRowReader.hpp"

namespace aislewing::pois::detail {
namespace {

using Row = SparqlRowReader::Row;

struct Outcome {
  std::vector<Row> Rows;
  /// The failure's message, empty when the read succeeded.
  std::string Error;
};

/// How answers were read through the whole JSON tree: the reading the streamed reader must
/// match row for row and failure for failure.
Outcome ReadThroughTree(std::string_view body) {
  // A failure carries no rows, and its message has the prefix the streamed reader must use too,
  // because messages are compared as whole strings.
  const auto unreadable = [](const std::string& why) {
    return Outcome{{}, "unreadable answer: " + why};
  };
  JsonValue root;
  try {
    root = JsonReader::Parse(body);
  } catch (const std::exception& e) {
    return unreadable(e.what());
  }
  // With repeated members the last one has to count: for "results" given first as an object and
  // then as 7, the refusal test expects "no results.bindings" from both readings.
  const JsonValue* results = root.IsObject() ? root.AsObject().Find("results") : nullptr;
  const JsonValue* bindings =
      results != nullptr && results->IsObject() ? results->AsObject().Find("bindings") : nullptr;
  if (bindings == nullptr || !bindings->IsArray()) return unreadable("no results.bindings");
  Outcome out;
  for (const JsonValue& binding : bindings->AsArray()) {
    Row row;
    // A binding that is not an object skips the loop but still adds an empty row, so there is one
    // row for each binding.
    if (binding.IsObject()) {
      for (const auto& member : binding.AsObject()) {
        const JsonValue* value =
            member.Value.IsObject() ? member.Value.AsObject().Find("value") : nullptr;
        // A repeated variable overwrites the earlier one. A missing or non-string "value" is
        // stored as an empty string, so the variable still appears in the row.
        row.insert_or_assign(
            member.Name, value != nullptr && value->IsString() ? value->AsString() : std::string());
      }
    }
    out.Rows.push_back(std::move(row));
  }
  return out;
}

// Turns a PoiSourceError into an Outcome and checks on the way that unreadable answers count as
// network failures with status 0. An exception of another type is not caught here and fails the
// test.
Outcome ReadStreamed(std::string_view body) {
  try {
    return Outcome{SparqlRowReader::Read(body), {}};
  } catch (const PoiSourceError& e) {
    EXPECT_EQ(e.Error().Kind, PacedErrorKind::Network);
    EXPECT_EQ(e.Error().Status, 0);
    return Outcome{{}, e.what()};
  }
}

// Returns whether the answer was read.
bool ExpectSameReading(const std::string& body) {
  const Outcome tree = ReadThroughTree(body);
  const Outcome streamed = ReadStreamed(body);
  // The body is printed on a mismatch because a generated answer can be recognised only by its
  // text.
  EXPECT_EQ(streamed.Error, tree.Error) << body;
  EXPECT_EQ(streamed.Rows, tree.Rows) << body;
  return tree.Error.empty();
}

TEST(SparqlRowReader, ReadsVariablesOfEachBinding) {
  const Outcome read = ReadStreamed(
      R"({"head":{"vars":["a","b"]},"results":{"bindings":[)"
      R"({"a":{"type":"uri","value":"x\u00e9\ud83d\ude00\"\\"},"b":{"value":"2","xml:lang":"en"}},)"
      R"({"a":{"type":"literal"}},7,)"
      R"({"a":{"value":1},"b":"bare","a":{"value":"later"}}]}})");
  ASSERT_EQ(read.Error, "");
  // The bare 7 gives the empty third row. In the fourth, "a" is first the number 1 and is then
  // replaced by "later", while "b" is no object and so reads as empty.
  const std::vector<Row> expected = {
      {{"a", "x\u00e9\U0001F600\"\\"}, {"b", "2"}},
      {{"a", ""}},
      {},
      {{"a", "later"}, {"b", ""}},
  };
  EXPECT_EQ(read.Rows, expected);
}

TEST(SparqlRowReader, KeepsAtMostTheCappedRowsAndValuesAndSaysSo) {
  const std::string answer =
      R"({"results":{"bindings":[{},{"a":{"value":"1"},"b":{"value":"2"}},{"a":{"value":"3"}},{}]}})";
  struct Case {
    const char* Name;
    std::size_t MaxRows;
    std::size_t MaxValues;
    std::vector<Row> Rows;
    bool Capped;
  };
  // The answer holds four rows and three values. Exactly four rows under a cap of 4 is not capped.
  // With two values allowed, the third row is not kept even as an empty one; with one allowed, the
  // second row stays but loses "b".
  const Case cases[] = {
      {"within both caps", 4, 4, {{}, {{"a", "1"}, {"b", "2"}}, {{"a", "3"}}, {}}, false},
      {"at the row cap", 2, 100, {{}, {{"a", "1"}, {"b", "2"}}}, true},
      {"at the value cap", 100, 2, {{}, {{"a", "1"}, {"b", "2"}}}, true},
      {"at the value cap inside a row", 100, 1, {{}, {{"a", "1"}}}, true},
  };
  for (const Case& c : cases) {
    const auto read = SparqlRowReader::ReadCapped(answer, c.MaxRows, c.MaxValues);
    EXPECT_EQ(read.Rows, c.Rows) << c.Name;
    EXPECT_EQ(read.Capped, c.Capped) << c.Name;
  }
  // Past the cap the answer must still be JSON, and a later "bindings" starts afresh.
  EXPECT_THROW(SparqlRowReader::ReadCapped(R"({"results":{"bindings":[{},{},{]}})", 1, 10),
               PoiSourceError);
  const auto again =
      SparqlRowReader::ReadCapped(R"({"results":{"bindings":[{},{},{}],"bindings":[{}]}})", 2, 10);
  // The first list overruns the cap of 2, then the second list replaces its rows and also clears
  // the Capped flag.
  EXPECT_EQ(again.Rows.size(), 1u);
  EXPECT_FALSE(again.Capped);
}

TEST(SparqlRowReader, RefusesWhatIsNotAnAnswer) {
  // Only "results" of the outermost object counts, not one inside an array or inside "head". An
  // empty message marks a syntax error: a missing last brace, text after the end, a lone surrogate
  // or a byte that is not UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"results":{"bindings":{}}})", "unreadable answer: no results.bindings"},
      {R"({"results":{"bindings":[]},"results":7})", "unreadable answer: no results.bindings"},
      {R"([{"results":{"bindings":[]}}])", "unreadable answer: no results.bindings"},
      {R"({"head":{"results":{"bindings":[]}}})", "unreadable answer: no results.bindings"},
      {R"({"results":{"bindings":[{"a":{"value":"x"}}]})", ""},
      {R"({"results":{"bindings":[]}} x)", ""},
      {R"({"results":{"bindings":[{"a":{"value":"\ud800"}}]}})", ""},
      {"{\"results\":{\"bindings\":[{\"a\":{\"value\":\"\xff\"}}]}}", ""},
  };
  for (const auto& [body, message] : cases) {
    const Outcome read = ReadStreamed(body);
    if (message.empty()) {
      EXPECT_TRUE(read.Error.starts_with("unreadable answer: Invalid JSON at byte ")) << body;
    } else {
      EXPECT_EQ(read.Error, message) << body;
    }
    // The table leaves the byte position of a syntax error open; this comparison requires both
    // readings to name the same one.
    ExpectSameReading(body);
  }
}

// Random answers of the answer's shape, with the awkward parts the endpoint or a faulty one could
// send: escapes, surrogates, raw non-ASCII text, repeated members, values of the wrong type,
// extra members, and bytes cut off or thrown in.
class AnswerMaker {
 public:
  explicit AnswerMaker(unsigned seed) : random_(seed) {}

  std::string Answer() {
    std::string out = "{";
    const int members = Pick(4);
    bool first = true;
    const auto member = [&](const std::string& text) {
      if (!first) out += ',';
      first = false;
      out += text;
    };
    // The head carries its own "results" with rows, which a reader that ignores nesting depth
    // would wrongly pick up.
    member(R"("head":{"vars":["item","cls"],"results":{"bindings":[{"a":{"value":"no"}}]}})");
    // Adds one to four members after the head, so "results" can be repeated or be missing
    // altogether.
    for (int i = 0; i <= members; ++i) {
      switch (Pick(6)) {
        case 0:
          member(R"("results":)" + Value());
          break;
        case 1:
          member(R"("bindings":[{"a":{"value":"not here"}}])");
          break;
        default:
          member(R"("results":{)" + Results() + "}");
          break;
      }
    }
    out += '}';
    return Spoil(std::move(out));
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // Joins one to three parts into a quoted JSON string. The doubled backslashes leave the escapes
  // for the JSON reader to decode.
  std::string Text() {
    static constexpr std::array<const char*, 12> Parts = {
        "plain",
        "\\n\\t\\r\\b\\f",
        "\\\"\\\\\\/",
        "\\u00e9\\u4E2D",
        "\\ud83d\\ude00",
        "\u00e9\u4e2d\U0001F600",
        "",
        "\\u0000",
        "http://www.wikidata.org/entity/Q123456789 and a long tail of text",
        "Point(12.5 -3.25)",
        "value",
        "\\u0076alue"};
    // Lone surrogates spoil the whole answer, so they come rarely.
    static constexpr std::array<const char*, 2> Lone = {"\\ud800", "\\udc00x"};
    std::string out = "\"";
    const int parts = Pick(3);
    for (int i = 0; i <= parts; ++i) {
      out += Pick(100) == 0 ? Lone[static_cast<std::size_t>(Pick(2))]
                            : Parts[static_cast<std::size_t>(Pick(static_cast<int>(Parts.size())))];
    }
    return out + "\"";
  }

  std::string Value() {
    switch (Pick(9)) {
      case 0:
        return "12";
      case 1:
        return "-1.5e3";
      case 2:
        return "true";
      case 3:
        return "null";
      case 4:
        return R"({"value":"inner"})";
      case 5:
        return R"(["a",{"value":"b"}])";
      default:
        return Text();
    }
  }

  std::string Variable() {
    std::string out = "{";
    const int members = Pick(4);
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      switch (Pick(5)) {
        case 0:
          out += R"("type":"uri")";
          break;
        case 1:
          out += R"("datatype":"http://www.w3.org/2001/XMLSchema#integer")";
          break;
        case 2:
          out += "\"" + Name() + "\":" + Value();
          break;
        default:
          out += (Pick(4) == 0 ? R"("\u0076alue":)" : R"("value":)") + Value();
          break;
      }
    }
    return out + "}";
  }

  std::string Name() {
    static constexpr std::array<const char*, 7> Names = {"item",    "cls",           "sl",   "c",
                                                         "\\u0063", "\u00e9t\u00e9", "value"};
    return Names[static_cast<std::size_t>(Pick(static_cast<int>(Names.size())))];
  }

  std::string Binding() {
    if (Pick(8) == 0) return Value();
    std::string out = "{";
    const int vars = Pick(5);
    for (int i = 0; i < vars; ++i) {
      if (i > 0) out += ',';
      out += "\"" + Name() + "\":" + (Pick(6) == 0 ? Value() : Variable());
    }
    return out + "}";
  }

  // Gives one to three members, so "bindings" may be missing, repeated or of the wrong type.
  std::string Results() {
    std::string out;
    const int members = Pick(3);
    for (int i = 0; i <= members; ++i) {
      if (i > 0) out += ',';
      if (Pick(5) == 0) {
        out += R"("other":)" + Value();
      } else if (Pick(6) == 0) {
        out += R"("bindings":)" + Value();
      } else {
        out += R"("bindings":[)";
        const int bindings = Pick(6);
        for (int b = 0; b < bindings; ++b) out += (b > 0 ? " , " : "") + Binding();
        out += "]";
      }
    }
    return out;
  }

  std::string Spoil(std::string text) {
    switch (Pick(10)) {
      case 0:
        // The new length is below the old one, so at least the closing brace is lost and the
        // answer cannot parse.
        text.resize(static_cast<std::size_t>(Pick(static_cast<int>(text.size()))));
        break;
      case 1:
        // The literal has eleven bytes, and index 11 picks its terminating NUL, so a zero byte can
        // be inserted too. A comma that lands inside a string leaves the answer valid.
        text.insert(static_cast<std::size_t>(Pick(static_cast<int>(text.size()))), 1,
                    "{}[],:\"\\x0\xc3"[Pick(12)]);
        break;
      case 2:
        text += Pick(2) == 0 ? " \n" : " {}";
        break;
      default:
        break;
    }
    return text;
  }

  std::mt19937 random_;
};

TEST(SparqlRowReader, ReadsRandomAnswersAsTheWholeTreeDid) {
  AnswerMaker maker(20);
  constexpr int Answers = 3000;
  int read = 0;
  for (int i = 0; i < Answers; ++i) read += ExpectSameReading(maker.Answer()) ? 1 : 0;
  // Both outcomes are well represented, so neither side of the comparison goes untried.
  EXPECT_GT(read, Answers / 3);
  EXPECT_LT(read, Answers * 9 / 10);
}

}  // namespace
}  // namespace aislewing::pois::detail
