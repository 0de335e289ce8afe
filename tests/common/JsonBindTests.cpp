/*
 * Tests the JSON binding of records, enums, containers and free values, and the insertion-ordered
 * map used by some of the records. The record types near the top are bound either by a macro
 * listing their fields or by a hand-written WriteJson and ReadJson pair, and the tests then write
 * them with ToJson. Reading has two routes, FromJson straight from text and FromJsonValue over a
 * tree made by JsonReader::Parse, and many tests run the same case through both because the
 * results must agree. FullSample and FullSampleJson are a matched pair: one is the record, the
 * other the exact text it must produce.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"

namespace aislewing {
namespace {

// Enumerators listed without a name of their own are written as spelled here, so AtGate becomes
// "AtGate". Reading ignores case: "taxiout" gives TaxiOut.
enum class Phase { PowerOff, AtGate, TaxiOut };
AISLEWING_JSON_ENUM(Phase, PowerOff, AtGate, TaxiOut)

enum class SourceKind { None, Mock, Msfs };
// Here each enumerator carries the text used in JSON, so Msfs is written as "msfs" and not as its
// C++ name.
AISLEWING_JSON_ENUM(SourceKind, (None, "none"), (Mock, "mock"), (Msfs, "msfs"))

struct Point {
  // The initial values matter for reading: a member left out of the JSON keeps them, so {"lon":3}
  // gives {0, 3}.
  double Lat = 0;
  double Lon = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
AISLEWING_JSON_FIELDS(Point, Lat, Lon)

struct Sample {
  // Plain members and their Maybe partners show the two null rules: null is refused for a plain
  // bool, number or time, but empties an optional.
  bool Flag = false;
  std::optional<bool> MaybeFlag;
  std::int32_t Count = 0;
  std::optional<std::int32_t> MaybeCount;
  std::int64_t Big = 0;
  double Value = 0;
  std::optional<double> MaybeValue;
  std::string Text;
  std::optional<std::string> MaybeText;
  DateTimeOffset Time;
  std::optional<DateTimeOffset> MaybeTime;
  std::vector<Point> Route;
  // Three states stay apart here: null gives no list, [] gives a list with no entries, and
  // ["a",null] gives a list whose second entry is empty.
  std::optional<std::vector<std::optional<std::string>>> Tags;
  std::vector<bool> Bits;
  // Keys are data, so they are written as given and not lowered like member names. Insertion order
  // is kept, which lets the whole text be compared exactly.
  OrderedMap<std::string, double> LVars;
  std::optional<Point> Origin;
  // Starts out undefined, which is not the same as null: ToJson throws JsonUndefinedError until
  // something is assigned.
  JsonValue Extra;
  Phase PhaseName = Phase::PowerOff;
  SourceKind Source = SourceKind::None;
  // The default is not empty so that a test can tell a member that was skipped from one that was
  // read as empty text.
  std::string Path = "default";
  bool NewFlight = false;
  std::string OfpId;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order of this list is the order of writing. A JsonNever member is neither written nor read,
// a JsonWhenTrue member is left out while false but is still read, and a string replaces the
// derived name, so OfpId appears as "ofp".
AISLEWING_JSON_FIELDS(Sample, Flag, MaybeFlag, Count, MaybeCount, Big, Value, MaybeValue, Text,
                      MaybeText, Time, MaybeTime, Route, Tags, Bits, LVars, Origin, Extra,
                      PhaseName, Source, (Path, JsonNever), (NewFlight, JsonWhenTrue),
                      (OfpId, "ofp"))

// Like the settings file: flags that default to true when the file leaves them out.
struct PaSourceSettings {
  bool Aislewing = true;
  bool SayIntentions = true;
  bool Cabby = true;
  friend bool operator==(const PaSourceSettings&, const PaSourceSettings&) = default;
};
AISLEWING_JSON_FIELDS(PaSourceSettings, Aislewing, SayIntentions, Cabby)

struct Settings {
  // With every member optional, an absent member and a null one both read as empty, and an empty
  // one is written as null.
  std::optional<std::string> SimBriefIdentity;
  std::optional<PaSourceSettings> PaSources;
  std::optional<double> CrewDemoMinutes;
  // The inner optional lets a key be present with no value, as in "LH": null, which differs from
  // the key being absent.
  std::optional<OrderedMap<std::string, std::optional<std::string>>> AirlineChoices;
  std::optional<std::int32_t> Port;
  friend bool operator==(const Settings&, const Settings&) = default;
};
AISLEWING_JSON_FIELDS(Settings, SimBriefIdentity, PaSources, CrewDemoMinutes, AirlineChoices, Port)

struct AssetIndex {
  std::string FileName;
  std::int32_t Width = 0;
};
// This macro skips the lowering of names, so the JSON has "FileName" and not "fileName".
AISLEWING_JSON_FIELDS_KEEP_NAMES(AssetIndex, FileName, Width)

// A record with a hand-written form: a pair written as a two-element array.
struct Span {
  std::int32_t From = 0;
  std::int32_t To = 0;
  friend bool operator==(const Span&, const Span&) = default;
};
// With this pair in place, Span needs no field macro: a member of type Span, such as the one in
// WithSpan, is written through here, and {3, 9} becomes [3,9].
void WriteJson(JsonWriter& writer, const Span& span) {
  writer.StartArray();
  writer.Int(span.From);
  writer.Int(span.To);
  writer.EndArray();
}
// Elements go through the ordinary integer reading, so a quoted number is accepted: [4,"5"] gives
// {4, 5}. The span is assigned last, so a failed read leaves it as it was.
void ReadJson(const JsonValue& json, Span& span) {
  std::vector<std::int32_t> items;
  ReadJsonValue(json, items);
  // Must come before the indexing below, which would read past the end for an array such as [4].
  if (items.size() != 2) throw JsonError("Expected two numbers.");
  span = {items[0], items[1]};
}

// A record written as an array of its members.
struct Fix {
  double Lon = 0;
  std::int32_t Alt = 0;
  friend bool operator==(const Fix&, const Fix&) = default;
};
// The order here fixes each member's position in the array: {4.5, 100} is written as [4.5,100].
// Swapping the two names would change the format without a compile error.
AISLEWING_JSON_ARRAY_FIELDS(Fix, Lon, Alt)

struct Track {
  std::vector<Fix> Fixes;
  std::optional<Fix> Last;
  friend bool operator==(const Track&, const Track&) = default;
};
AISLEWING_JSON_FIELDS(Track, Fixes, Last)

struct WithSpan {
  Span Range;
  friend bool operator==(const WithSpan&, const WithSpan&) = default;
};
AISLEWING_JSON_FIELDS(WithSpan, Range)

// A hand-written form that writes a whole document of its own inside the one being written.
// Only writing is tested; the reader is there because a hand-written form must have both.
struct Embedded {
  Span Inner;
};
// Calls ToJson while the outer document is still being written, then adds the result as a string,
// so {1, 2} appears as the quoted text "[1,2]". The inner document must not disturb the outer one.
void WriteJson(JsonWriter& writer, const Embedded& embedded) {
  writer.String(ToJson(embedded.Inner));
}
// Nothing in these tests calls it, and a function in an unnamed namespace would otherwise draw an
// unused warning.
[[maybe_unused]] void ReadJson(const JsonValue&, Embedded&) {}

// Origin and MaybeTime are left unset on purpose, so the expected text also covers null for an
// empty optional. A change to any value here needs the same change in FullSampleJson.
Sample FullSample() {
  Sample s;
  s.Flag = true;
  s.MaybeFlag = false;
  s.Count = -3;
  s.MaybeCount = 7;
  // This is 2^53 + 1, which a double cannot hold. If the integer passed through a double it would
  // come back as 9007199254740992.
  s.Big = 9'007'199'254'740'993;
  s.Value = 0.1;
  s.MaybeValue = 1e15;
  s.Text = "<b>";
  s.MaybeText = "caf\xC3\xA9";
  // The fraction counts ten-millionths of a second, so 5'000'000 is written as .5, and the offset
  // is in minutes, so 120 is written as +02:00.
  s.Time = DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5, 5'000'000, 120);
  s.Route = {{52.1, 4.75}, {-0.5, 0}};
  s.Tags = std::vector<std::optional<std::string>>{"a", std::nullopt};
  s.Bits = {true, false};
  s.LVars.InsertOrAssign("L:FSDT_GSX_BOARDING_STATE", 5.0);
  s.LVars.InsertOrAssign("A:LIGHT", 1.5);
  // The trailing zero in 1.50 is deliberate: free JSON keeps the text of its numbers, while a
  // bound double would be written as 1.5.
  s.Extra = JsonReader::Parse(R"({"k":[1.50,null]})");
  s.PhaseName = Phase::AtGate;
  s.Source = SourceKind::Msfs;
  // Differs from the default and must not show up in the written text, since the member is marked
  // JsonNever.
  s.Path = "secret";
  s.NewFlight = true;
  s.OfpId = "12";
  return s;
}

// Must match byte for byte, including member order, the escapes for < and é, and the shortest
// number forms: 5.0 is written as 5 and 1e15 as 1E+15.
constexpr const char* FullSampleJson =
    R"({"flag":true,"maybeFlag":false,"count":-3,"maybeCount":7,"big":9007199254740993,)"
    R"("value":0.1,"maybeValue":1E+15,"text":"\u003Cb\u003E","maybeText":"caf\u00E9",)"
    R"("time":"2024-06-01T12:30:05.5+02:00","maybeTime":null,)"
    R"("route":[{"lat":52.1,"lon":4.75},{"lat":-0.5,"lon":0}],"tags":["a",null],)"
    R"("bits":[true,false],"lVars":{"L:FSDT_GSX_BOARDING_STATE":5,"A:LIGHT":1.5},)"
    R"("origin":null,"extra":{"k":[1.50,null]},"phaseName":"AtGate","source":"msfs",)"
    R"("newFlight":true,"ofp":"12"})";

TEST(JsonBind, JsonNamesLowerTheLeadingCapitals) {
  struct Case {
    const char* Name;
    const char* Expected;
  };
  // The leading run of capitals is lowered, but its last capital stays when a small letter
  // follows, because it starts the next word: ABCDef gives abcDef and LVars gives lVars. A run
  // that reaches the end is lowered whole, as in URL, and a digit ends the run, so X2Y gives x2Y.
  const Case cases[] = {
      {"V", "v"},           {"DeviceId", "deviceId"}, {"T0", "t0"},   {"LVars", "lVars"},
      {"OfpId", "ofpId"},   {"Iata", "iata"},         {"URL", "url"}, {"IsEmpty", "isEmpty"},
      {"ABCDef", "abcDef"}, {"already", "already"},   {"X2Y", "x2Y"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::JsonCamelName(c.Name), c.Expected) << c.Name;
}

TEST(JsonBind, NamesMatchIgnoringCaseBySimpleUpperCaseMapping) {
  struct Case {
    const char* Given;
    bool Matches;
  };
  // U+017F takes two bytes in UTF-8 yet equals the single byte s, so names of different byte
  // lengths can match. The two literals with hex escapes are split because e and a are hex digits
  // and would be taken into the escape before them.
  const Case cases[] = {
      {"seat", true},
      {"SEAT", true},
      {"sEaT", true},
      {"seats", false},
      {"sea", false},
      {"\xC5\xBF"
       "eat",
       true},  // U+017F long s upper-cases to S
      {"s\xC3\xA9"
       "at",
       false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::JsonNameEquals(c.Given, "seat"), c.Matches) << c.Given;
}

TEST(JsonBind, WritesEveryMemberInOrderWithNullsAndMarks) {
  EXPECT_EQ(ToJson(FullSample()), FullSampleJson);

  Sample empty;
  EXPECT_THROW(ToJson(empty), JsonUndefinedError) << "extra is undefined";
  // Null can be written where undefined cannot, so this is enough to make the otherwise default
  // record writable.
  empty.Extra = nullptr;
  const auto text = ToJson(empty);
  EXPECT_NE(text.find(R"("maybeFlag":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("tags":null,"bits":[],"lVars":{})"), std::string::npos);
  // NewFlight is false here, so its member is missing altogether and not written as false.
  EXPECT_EQ(text.find("newFlight"), std::string::npos);
  EXPECT_EQ(text.find("path"), std::string::npos);
}

TEST(JsonBind, ReadsBackWhatItWrote) {
  auto sample = FullSample();
  auto back = FromJson<Sample>(ToJson(sample));
  EXPECT_EQ(back.Path, "default") << "never-written members are not read either";
  // Path never reached the text, so it is copied over by hand; otherwise the comparison of whole
  // records would fail on it alone.
  back.Path = sample.Path;
  EXPECT_EQ(back, sample);
  EXPECT_EQ(back.Extra, sample.Extra) << "free JSON keeps its number text";
}

TEST(JsonBind, ReadingAcceptsTheLooseFormsOfTheContract) {
  struct Case {
    const char* Json;
    std::function<bool(const Sample&)> Check;
  };
  // Among the looser rules: member names ignore case, numbers may come in quotes, a number too
  // small for a double becomes 0, unknown members are skipped however deep they go, null empties
  // plain text and lists, and the last of several equal names wins.
  const Case cases[] = {
      {R"({"COUNT":5,"Flag":true})", [](const Sample& s) { return s.Count == 5 && s.Flag; }},
      {R"({"count":"12"})", [](const Sample& s) { return s.Count == 12; }},
      {R"({"count":"-0"})", [](const Sample& s) { return s.Count == 0; }},
      {R"({"big":"-9223372036854775808"})",
       [](const Sample& s) { return s.Big == std::numeric_limits<std::int64_t>::min(); }},
      {R"({"value":"1.5"})", [](const Sample& s) { return s.Value == 1.5; }},
      {R"({"value":"-2E3"})", [](const Sample& s) { return s.Value == -2000; }},
      {R"({"value":1e-400})", [](const Sample& s) { return s.Value == 0; }},
      {R"({"value":5E-324})", [](const Sample& s) { return s.Value == 5e-324; }},
      {R"({"value":7})", [](const Sample& s) { return s.Value == 7; }},
      {R"({"maybeFlag":null,"maybeCount":null,"maybeValue":null,"maybeTime":null})",
       [](const Sample& s) {
         return !s.MaybeFlag && !s.MaybeCount && !s.MaybeValue && !s.MaybeTime;
       }},
      {R"({"text":null,"route":null,"lVars":null,"origin":null})",
       [](const Sample& s) { return s.Text.empty() && s.Route.empty() && !s.Origin; }},
      {R"({"maybeText":null,"tags":null})",
       [](const Sample& s) { return !s.MaybeText && !s.Tags; }},
      {R"({"tags":[]})", [](const Sample& s) { return s.Tags && s.Tags->empty(); }},
      {R"({"unknown":{"deep":[1,{"x":[]}]},"count":2})",
       [](const Sample& s) { return s.Count == 2; }},
      {R"({"count":1,"count":2})", [](const Sample& s) { return s.Count == 2; }},
      {R"({"origin":{"lat":1,"lon":2},"origin":{"lon":3}})",
       [](const Sample& s) {
         // The second origin replaces the first whole and is not merged into it, so Lat is back at
         // its default 0 and not 1.
         return s.Origin == Point{0, 3};
       }},
      {R"({"lVars":{"a":1,"b":2,"a":3}})",
       [](const Sample& s) {
         // A repeated key takes the later value but keeps its first place: a, b, a leaves two
         // entries, with a still in front and holding 3.
         return s.LVars.size() == 2 && s.LVars.begin()->first == "a" && *s.LVars.Find("a") == 3;
       }},
      {R"({"path":"given","newFlight":true})",
       [](const Sample& s) { return s.Path == "default" && s.NewFlight; }},
      {R"({"extra":null})", [](const Sample& s) { return s.Extra.IsNull(); }},
      {R"({})", [](const Sample& s) { return s.Extra.IsUndefined() && s.Path == "default"; }},
      {R"({"phaseName":"taxiout","source":"MOCK"})",
       [](const Sample& s) {
         return s.PhaseName == Phase::TaxiOut && s.Source == SourceKind::Mock;
       }},
      {R"({"time":"2024-06-01T12:30:05Z"})",
       [](const Sample& s) { return s.Time == DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5); }},
      {R"({"OFP":"x"})", [](const Sample& s) { return s.OfpId == "x"; }},
  };
  for (const auto& c : cases) {
    // Documents bind straight from the parser; free values from the tree: same rules.
    Sample sample;
    ASSERT_NO_THROW(sample = FromJson<Sample>(c.Json)) << c.Json;
    EXPECT_TRUE(c.Check(sample)) << c.Json;
    ASSERT_NO_THROW(sample = FromJsonValue<Sample>(JsonReader::Parse(c.Json))) << c.Json;
    EXPECT_TRUE(c.Check(sample)) << c.Json;
  }
}

// The reference for every number: the nearest double to its text, as from_chars gives it.
double NearestDouble(std::string_view text) {
  // The text has to be within the range of a double, since from_chars leaves value untouched at 0
  // when it cannot give a result.
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Compares bits because == treats 0.0 and -0.0 as equal, which would hide a lost sign.
bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(JsonBind, NumbersReadAsTheNearestDoubleBitForBit) {
  // The list covers signed zeros, integers beyond 64 bits, long digit strings and the limits of
  // the double range. Some texts lie exactly halfway between two doubles and must round to the
  // even one: 9007199254740993 goes down to ...992 and 9007199254740995 goes up to ...996.
  const std::string texts[] = {"0",
                               "-0",
                               "-0.0",
                               "0.000",
                               "1",
                               "-7",
                               "36000",
                               "2.5",
                               "-52.28",
                               "0.1",
                               "0.3",
                               "9007199254740992",
                               "9007199254740993",
                               "9007199254740995",
                               "-9223372036854775808",
                               "9223372036854775807",
                               "18446744073709551616",
                               "123456789012345678901",
                               "53.44341042205528",
                               "10.826130413628734",
                               "255.20142431225338",
                               "0.0000000000000000000001",
                               "0.00000000000000000000001",
                               "1.0000000000000000000001",
                               "4503599627370497.5",
                               "0.1234567890123456789",
                               "1E+15",
                               "1e22",
                               "1e23",
                               "2.2250738585072014E-308",
                               "1.7976931348623157E+308",
                               "4.9406564584124654e-324"};
  for (const auto& text : texts) {
    const double expected = NearestDouble(text);
    // Each text is tried bare and in quotes, as both forms must give the same bits.
    for (const auto& json : {R"({"value":)" + text + "}", R"({"value":")" + text + R"("})"}) {
      EXPECT_TRUE(SameBits(FromJson<Sample>(json).Value, expected)) << json;
      EXPECT_TRUE(SameBits(FromJsonValue<Sample>(JsonReader::Parse(json)).Value, expected)) << json;
    }
  }
}

TEST(JsonBind, WrittenDoublesReadBackBitForBit) {
  // A fixed sweep over bit patterns and over short decimals, both through the writer's
  // shortest form.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  // A xorshift generator: the fixed seed gives the same sequence on every run, so a failure can be
  // repeated. The state must not be zero, as zero would only ever produce zero.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20'000; ++i) {
    Point point;
    point.Lat = std::bit_cast<double>(next());
    // JSON has no form for NaN or infinity. The check comes before the odd rounds pick their
    // decimal, so such a round is skipped whichever kind it was.
    if (!std::isfinite(point.Lat)) continue;
    // Odd rounds use thousandths from -1000 to 999.999 instead of raw bits: a remainder of
    // 1'234'500 gives 1234.5 - 1000 = 234.5.
    if (i % 2 == 1) point.Lat = static_cast<double>(next() % 2'000'000) / 1000.0 - 1000.0;
    const auto text = ToJson(point);
    EXPECT_TRUE(SameBits(FromJson<Point>(text).Lat, point.Lat)) << text;
  }
}

TEST(JsonBind, ReadingRefusesValuesOfTheWrongKind) {
  // Integers refuse a fraction or exponent even when the value is whole, as with 1.0 and 1e0, and
  // 2147483648 is one past the 32-bit maximum. Quoted numbers allow no blanks or trailing
  // characters. A double too large is refused, although one too small reads as 0. The last two
  // texts are malformed JSON, so on the tree route the parser itself throws.
  const char* cases[] = {
      R"({"count":1.0})",
      R"({"count":1e0})",
      R"({"count":true})",
      R"({"count":null})",
      R"({"count":2147483648})",
      R"({"count":-2147483649})",
      R"({"count":"12a"})",
      R"({"count":" 12"})",
      R"({"count":"1.5"})",
      R"({"count":""})",
      R"({"big":9223372036854775808})",
      R"({"flag":"true"})",
      R"({"flag":null})",
      R"({"flag":1})",
      R"({"maybeFlag":"false"})",
      R"({"value":null})",
      R"({"value":"NaN"})",
      R"({"value":"Infinity"})",
      R"({"value":"-Infinity"})",
      R"({"value":1e400})",
      R"({"value":"1e400"})",
      R"({"value":"0x10"})",
      R"({"time":null})",
      R"({"time":"yesterday"})",
      R"({"time":5})",
      R"({"text":5})",
      R"({"maybeText":false})",
      R"({"route":{}})",
      R"({"route":[1]})",
      R"({"lVars":[]})",
      R"({"lVars":{"a":"x"}})",
      R"({"origin":[]})",
      R"({"phaseName":"Cruise"})",
      R"({"phaseName":0})",
      R"([])",
      R"("text")",
      R"({"count":1,})",
      R"({"count":1} x)",
  };
  for (const char* json : cases) {
    EXPECT_THROW(FromJson<Sample>(json), JsonError) << json;
    EXPECT_THROW(FromJsonValue<Sample>(JsonReader::Parse(json)), JsonError) << json;
  }
}

TEST(JsonBind, ErrorsCarryThePathOfTheBadValue) {
  struct Case {
    const char* Json;
    const char* Path;
  };
  // A path uses JSON names after dots and zero-based indexes in brackets, and map keys go in
  // unquoted, as in .lVars.L:B. Members already passed leave no trace in it, and a value of the
  // wrong kind is reported at its own place: the nested array in bits gives .bits[2], not
  // .bits[2][0].
  const Case cases[] = {
      {R"({"route":[{"lat":1},{"lat":"x"}]})", ".route[1].lat"},
      {R"({"unknown":[1],"lVars":{"L:A":1,"L:B":"x"}})", ".lVars.L:B"},
      {R"({"origin":{"lon":true}})", ".origin.lon"},
      {R"({"count":1,"tags":["a",5]})", ".tags[1]"},
      {R"({"bits":[true,1]})", ".bits[1]"},
      {R"({"bits":[true,false,[true]]})", ".bits[2]"},
  };
  for (const auto& c : cases) {
    // Round 0 reads the text directly and round 1 goes through the tree; both must report the same
    // path.
    for (int path = 0; path < 2; ++path) {
      try {
        if (path == 0) {
          FromJson<Sample>(c.Json);
        } else {
          FromJsonValue<Sample>(JsonReader::Parse(c.Json));
        }
        // Reached only when nothing was thrown; without it, a wrongly accepted value would pass
        // unnoticed.
        ADD_FAILURE() << "expected a failure: " << c.Json;
      } catch (const JsonError& error) {
        EXPECT_EQ(error.Path(), c.Path) << c.Json;
        // The message puts $ for the document root in front of the path, while Path() leaves it
        // out.
        EXPECT_NE(std::string(error.what()).find(std::string("$") + c.Path), std::string::npos)
            << error.what();
      }
    }
  }
}

TEST(JsonBind, NullDocumentGivesNothingForAnOptionalAndDefaultsOtherwise) {
  EXPECT_EQ(FromJson<std::optional<Settings>>("null"), std::nullopt);
  EXPECT_EQ(FromJson<Settings>("null"), Settings{});
  // An empty object still counts as a value, so the optional holds a default Settings, unlike the
  // null case above.
  EXPECT_EQ(FromJson<std::optional<Settings>>("{}"), Settings{});
}

TEST(JsonBind, MissingMembersKeepTheRecordDefaults) {
  const auto settings = FromJson<Settings>(R"({"paSources":{"cabby":false}})");
  // Stops the test here if the optional is empty, since the next line dereferences it.
  ASSERT_TRUE(settings.PaSources);
  EXPECT_EQ(*settings.PaSources, (PaSourceSettings{true, true, false}));
  // Null is not the same as missing: a missing flag keeps its default, but a plain bool refuses
  // null.
  EXPECT_THROW(FromJson<Settings>(R"({"paSources":{"cabby":null}})"), JsonError);
  EXPECT_EQ(FromJson<Settings>(R"({"Port":"8080"})").Port, 8080);
}

TEST(JsonBind, SettingsAreWrittenIndentedWithTheirNulls) {
  Settings settings;
  settings.PaSources = PaSourceSettings{true, false, true};
  settings.CrewDemoMinutes = 5.5;
  // The map has to be created first, because the optional starts empty and the insertions below go
  // through it.
  settings.AirlineChoices.emplace();
  settings.AirlineChoices->InsertOrAssign("BA", "BAW");
  settings.AirlineChoices->InsertOrAssign("LH", std::nullopt);
  // The second option turns on indenting, two spaces for each level. Empty members are still
  // written, so every setting's name shows up in the file.
  EXPECT_EQ(ToJson(settings, {JsonEscaping::Strict, true}),
            "{\n"
            "  \"simBriefIdentity\": null,\n"
            "  \"paSources\": {\n"
            "    \"aislewing\": true,\n"
            "    \"sayIntentions\": false,\n"
            "    \"cabby\": true\n"
            "  },\n"
            "  \"crewDemoMinutes\": 5.5,\n"
            "  \"airlineChoices\": {\n"
            "    \"BA\": \"BAW\",\n"
            "    \"LH\": null\n"
            "  },\n"
            "  \"port\": null\n"
            "}");
}

TEST(JsonBind, RelaxedEscapingAppliesToTypedBodies) {
  Sample sample = FullSample();
  const auto text = ToJson(sample, {JsonEscaping::Relaxed, false});
  EXPECT_NE(text.find("\"text\":\"<b>\""), std::string::npos);
  EXPECT_NE(text.find("\"maybeText\":\"caf\xC3\xA9\""), std::string::npos);
}

TEST(JsonBind, KeepNamesAndHandWrittenFormsAreUsed) {
  EXPECT_EQ(ToJson(AssetIndex{"logo.png", 64}), R"({"FileName":"logo.png","Width":64})");
  EXPECT_EQ(ToJson(WithSpan{{3, 9}}), R"({"range":[3,9]})");
  // The name is matched without regard to case on the way to the hand-written reader, just as for
  // other members.
  EXPECT_EQ(FromJson<WithSpan>(R"({"RANGE":[4,"5"]})"), (WithSpan{{4, 5}}));
  EXPECT_THROW(FromJson<WithSpan>(R"({"range":[4]})"), JsonError);
}

TEST(JsonBind, WholeDocumentsNestAndOutliveFailedAndLargeWrites) {
  // Each element runs a complete ToJson of its own in the middle of the outer one, and the outer
  // array must carry on correctly after it.
  EXPECT_EQ(ToJson(std::vector<Embedded>{{{1, 2}}, {{3, 4}}}), R"(["[1,2]","[3,4]"])");
  // The failure comes after 1.5 has been accepted, so the next write checks that nothing of the
  // broken document is left over.
  EXPECT_THROW(ToJson(std::vector<double>{1.5, std::nan("")}), JsonWriteError);
  EXPECT_EQ(ToJson(std::vector<double>{2.5}), "[2.5]");
  // Past the room a thread keeps between documents.
  const std::string large(std::size_t{5} << 20, 'x');
  EXPECT_EQ(ToJson(large), '"' + large + '"');
  // A small document after the 5 MiB one must hold only its own text.
  EXPECT_EQ(ToJson(Span{5, 6}), "[5,6]");
}

TEST(JsonBind, ArrayFormRecordsTakeExactlyTheirMembersInOrder) {
  const Track track{{{4.5, 100}, {-0.25, -3}}, std::nullopt};
  EXPECT_EQ(ToJson(track), R"({"fixes":[[4.5,100],[-0.25,-3]],"last":null})");
  const std::string text = R"({"fixes":[[1,"2"]],"last":[3.5,4]})";
  const Track read{{{1, 2}}, Fix{3.5, 4}};
  EXPECT_EQ(FromJson<Track>(text), read);
  EXPECT_EQ(FromJsonValue<Track>(JsonReader::Parse(text)), read);
  struct Case {
    const char* Json;
    const char* Path;
  };
  // A missing element has no index, so a short array is reported at the array itself: [[1]] gives
  // .fixes[0]. An extra element is reported at its own position, .fixes[1][2], and so is a value
  // of the wrong kind.
  const Case cases[] = {
      {R"({"fixes":[[1]]})", ".fixes[0]"},
      {R"({"fixes":[[1,2],[1,2,3]]})", ".fixes[1][2]"},
      {R"({"fixes":[[]]})", ".fixes[0]"},
      {R"({"fixes":[null]})", ".fixes[0]"},
      {R"({"fixes":[{"lon":1,"alt":2}]})", ".fixes[0]"},
      {R"({"last":[1,2.5]})", ".last[1]"},
      {R"({"last":[true,2]})", ".last[0]"},
      {R"({"last":[1,[2]]})", ".last[1]"},
      {R"({"last":7})", ".last"},
  };
  for (const auto& c : cases) {
    // The inner try checks the path and then throws again, because EXPECT_THROW must still see the
    // exception leave the statement.
    EXPECT_THROW(
        try { FromJson<Track>(c.Json); } catch (const JsonError& error) {
          EXPECT_EQ(error.Path(), c.Path) << c.Json << " (document)";
          throw;
        },
        JsonError)
        << c.Json;
    // The same check over the parsed tree, which must report the same paths as the direct route.
    EXPECT_THROW(
        try { FromJsonValue<Track>(JsonReader::Parse(c.Json)); } catch (const JsonError& error) {
          EXPECT_EQ(error.Path(), c.Path) << c.Json << " (tree)";
          throw;
        },
        JsonError)
        << c.Json;
  }
}

TEST(JsonBind, TypedValuesComeFromAndGoToFreeValues) {
  const auto tree = ToJsonValue(Point{1.5, -2});
  // The tree holds JSON names, so the lookup uses lat and not Lat, and the number is compared as
  // text.
  EXPECT_EQ(tree.AsObject().Find("lat")->NumberText(), "1.5");
  EXPECT_EQ(FromJsonValue<Point>(tree), (Point{1.5, -2}));
  // An undefined value is refused with an error of its own, whereas null is a real value that
  // gives an empty optional.
  EXPECT_THROW(FromJsonValue<Point>(JsonValue()), JsonUndefinedError);
  EXPECT_EQ(FromJsonValue<std::optional<Point>>(JsonValue(nullptr)), std::nullopt);
}

TEST(JsonBind, DocumentsBoundAsFreeValuesMatchTheTree) {
  const std::string longText(5000, 'x');
  const std::string text =
      R"({"a":[1.50,{"b":null,"b":[true,{}]},[]],"\u00e9":")" + longText + R"(\n","n":-0})";
  // The text repeats the name b within one object, so the two routes must also agree on how
  // duplicates are kept.
  EXPECT_EQ(FromJson<JsonValue>(text), JsonReader::Parse(text));
  // Places a long run of plain characters just before an escape, and then the free value inside a
  // record, where it must come out the same as when parsed alone.
  const auto sample = FromJson<Sample>(R"({"text":")" + longText + R"(\t","extra":)" + text + "}");
  EXPECT_EQ(sample.Text, longText + "\t");
  EXPECT_EQ(sample.Extra, JsonReader::Parse(text));
}

TEST(JsonBind, EnumNamesComeFromTheirTable) {
  EXPECT_EQ(EnumName(SourceKind::Msfs), "msfs");
  EXPECT_EQ(EnumName(Phase::TaxiOut), "TaxiOut");
  // ParseEnum ignores case but needs the whole name, and an unknown name gives an empty optional
  // instead of an exception.
  EXPECT_EQ(ParseEnum<SourceKind>("Mock"), SourceKind::Mock);
  EXPECT_EQ(ParseEnum<SourceKind>("mocks"), std::nullopt);
}

TEST(OrderedMap, KeepsInsertionOrderThroughAssignAndErase) {
  // Big enough to use the hash index as well as the linear search; room reserved in a small map
  // starts its index early.
  for (const auto& [count, reserveAt] : {std::pair{5, -1}, {100, -1}, {5, 2}, {100, 40}}) {
    OrderedMap<std::string, int> map;
    for (int i = 0; i < count; ++i) {
      // A reserveAt of -1 matches no index, so those runs never reserve. In the others the map
      // already holds entries, 2 or 40 of them, which must stay findable afterwards.
      if (i == reserveAt) map.reserve(200);
      EXPECT_TRUE(map.InsertOrAssign("k" + std::to_string(i), i));
    }
    // The result tells a new key from an existing one: true for an insertion, false when only the
    // value was replaced. The replaced entry keeps its place in front.
    EXPECT_FALSE(map.InsertOrAssign("k0", 42));
    EXPECT_EQ(map.begin()->first, "k0");
    EXPECT_EQ(map.begin()->second, 42);
    // Erasing near the front moves the later entries up one place, so the lookup of k3 below fails
    // if stored positions are not adjusted.
    EXPECT_TRUE(map.Erase("k1"));
    EXPECT_FALSE(map.Erase("k1"));
    EXPECT_EQ(map.size(), static_cast<std::size_t>(count - 1));
    EXPECT_EQ(std::next(map.begin())->first, "k2");
    ASSERT_NE(map.Find("k3"), nullptr);
    EXPECT_EQ(*map.Find("k3"), 3);
    EXPECT_FALSE(map.contains("k1"));
    // The index operator adds a missing key at the end, like an insertion.
    map["new"] = 7;
    EXPECT_EQ(std::prev(map.end())->first, "new");
    auto copy = map;
    EXPECT_EQ(copy, map);
    EXPECT_EQ(*copy.Find("k3"), 3);
    // If the copy shared its entries with the original, this change would show in both and they
    // would still compare equal.
    copy.InsertOrAssign("k3", 0);
    EXPECT_NE(copy, map);
  }
}

}  // namespace
}  // namespace aislewing
