#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/JsonBind.hpp"
#include "common/JsonReader.hpp"
#include "registry/JsonMerge.hpp"

namespace aislewing::registry {
namespace {

using Sources = OrderedMap<std::string, std::string>;

JsonObject Object(std::string_view text) {
  return JsonReader::Parse(text).AsObject();
}

std::string Text(const JsonObject& object) {
  std::string text;
  AppendJson(text, object);
  return text;
}

std::string Text(const Sources& sources) {
  std::string text;
  AppendJson(text, sources);
  return text;
}

TEST(JsonMerge, MergesObjectsReplacesEverythingElseAndTracksSources) {
  struct Case {
    const char* target;
    const char* source;
    const char* sourcesBefore;
    const char* merged;
    int count;
    const char* sourcesAfter;
  };
  const Case cases[] = {
      // Objects merge member by member; a member the target has keeps its place.
      {R"({"a":{"c":2},"z":0})", R"({"a":{"b":1}})", "{}", R"({"a":{"c":2,"b":1},"z":0})", 1,
       R"({"a.b":"L"})"},
      // A value's record is overwritten in its place.
      {R"({"a":[3],"b":1})", R"({"b":2,"a":[1,2]})", R"({"a":"old","b":"old"})",
       R"({"a":[1,2],"b":2})", 2, R"({"a":"L","b":"L"})"},
      // Null replaces an object and forgets what was below it.
      {R"({"a":{"b":1}})", R"({"a":null})", R"({"a.b":"old","ab":"old"})", R"({"a":null})", 1,
       R"({"ab":"old","a":"L"})"},
      // An empty object replaces a non-object and counts nothing.
      {R"({"a":5})", R"({"a":{}})", R"({"a":"old","a.x":"old"})", R"({"a":{}})", 0, "{}"},
      {R"({"a":{"b":1}})", R"({"a":{}})", R"({"a.b":"old"})", R"({"a":{"b":1}})", 0,
       R"({"a.b":"old"})"},
      // Skipped names only at the top.
      {"{}", R"({"id":1,"x":{"id":2}})", "{}", R"({"x":{"id":2}})", 1, R"({"x.id":"L"})"},
      // Names join with "." unescaped.
      {"{}", R"({"a.b":1,"a":{"b":2}})", "{}", R"({"a.b":1,"a":{"b":2}})", 2, R"({"a.b":"L"})"},
  };
  constexpr std::array<std::string_view, 1> skip{"id"};
  const std::string label = "L";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.source);
    JsonObject target = Object(c.target);
    auto sources = FromJson<Sources>(c.sourcesBefore);
    EXPECT_EQ(JsonMerge::Merge(target, Object(c.source), "", skip, &sources, &label), c.count);
    EXPECT_EQ(Text(target), c.merged);
    EXPECT_EQ(Text(sources), c.sourcesAfter);
  }
}

TEST(JsonMerge, WithoutSourcesOrPackageStillMergesAndTheTargetOwnsItsValues) {
  JsonObject target;
  JsonObject source = Object(R"({"a":{"b":[1]},"c":"x"})");
  Sources sources;
  EXPECT_EQ(JsonMerge::Merge(target, source, "pre", {}, &sources, nullptr), 2);
  EXPECT_EQ(JsonMerge::Merge(target, source, "", {}, nullptr, nullptr), 2);
  EXPECT_TRUE(sources.empty());
  source.Find("a")->AsObject().Find("b")->AsArray().push_back(JsonValue(nullptr));
  source.Set("c", JsonValue("changed"));
  EXPECT_EQ(Text(target), R"({"a":{"b":[1]},"c":"x"})");

  // A prefix names the target's place in the whole merge.
  const std::string label = "L";
  JsonMerge::Merge(target, Object(R"({"d":1})"), "pre", {}, &sources, &label);
  EXPECT_EQ(Text(sources), R"({"pre.d":"L"})");
  JsonMerge::RemoveSources(&sources, "pr");
  JsonMerge::RemoveSources(nullptr, "pre");
  EXPECT_EQ(sources.size(), 1U);
  JsonMerge::RemoveSources(&sources, "pre");
  EXPECT_TRUE(sources.empty());
}

}  // namespace
}  // namespace aislewing::registry
