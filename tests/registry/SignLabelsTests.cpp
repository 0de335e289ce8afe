/*
 * Checks how sign-label settings are read from JSON: a plain label, a rule mapping a variable's
 * values to labels, or an error text. Each JSON text goes through the lenient reader and then
 * SignLabels::Parse, and the whole result is compared, so a filled field that should be empty also
 * fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/JsonReader.hpp"
#include "registry/SignLabels.hpp"

namespace aislewing::registry {
namespace {

SignLabelResult ParseText(std::string_view json) {
  return SignLabels::Parse(JsonReader::Parse(json, JsonReadMode::Lenient));
}

// Fills only the third field, so an expected error also demands that neither a label nor a rule
// came back.
SignLabelResult Error(std::string text) {
  return {std::nullopt, std::nullopt, std::move(text)};
}

TEST(SignLabels, LabelsRulesAndErrors) {
  struct Case {
    std::string Json;
    SignLabelResult Expected;
  };
  // Label names are case-sensitive, so "NoPed" fails. With a bad variable and empty values
  // together, the variable's error is the one expected.
  const std::vector<Case> cases{
      {"null", {}},
      {R"("noPed")", {"noPed", std::nullopt, std::nullopt}},
      {R"("noSmokingNoPed")", {"noSmokingNoPed", std::nullopt, std::nullopt}},
      {R"("NoPed")", Error("unknown label 'NoPed'")},
      {"3", Error("must be a label or { variable, values }")},
      {"true", Error("must be a label or { variable, values }")},
      {R"(["noPed"])", Error("must be a label or { variable, values }")},
      {R"({"variable": "", "values": {"0": "noPed"}})", Error("needs a variable")},
      {R"({"values": {"0": "noPed"}})", Error("needs a variable")},
      {R"({"variable": null, "values": {"0": "noPed"}})", Error("needs a variable")},
      {R"({"variable": 7, "values": {"0": "noPed"}})", Error("needs a variable")},
      {R"({"variable": {"name": "X"}, "values": {}})", Error("needs a variable")},
      {R"({"variable": "X", "values": {}})", Error("needs values")},
      {R"({"variable": "X"})", Error("needs values")},
      {R"({"variable": "X", "values": ["noPed"]})", Error("needs values")},
      {R"({"variable": "X", "values": {"0": "noSmoking", "1": "noMobile", "2": "smoking"}})",
       Error("unknown label for value 2")},
      {R"({"variable": "X", "values": {"0": "noSmoking", "1": null}})",
       Error("unknown label for value 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Json);
    EXPECT_EQ(ParseText(c.Json), c.Expected);
  }
  // A default-constructed value, passed in without the reader, counts as unset just like the text
  // null.
  EXPECT_EQ(SignLabels::Parse(JsonValue()), SignLabelResult{});
}

TEST(SignLabels, VariableFormKeepsItsValuesInOrder) {
  // Keys match in any case and trailing commas pass. The repeated "0" ends as noPed, its later
  // value, still listed ahead of "1".
  const auto result = ParseText(
      R"({"VARIABLE": "L:SEL", "Values": {"0": "noSmoking", "1": "noMobile", "0": "noPed",},})");
  // Must stop the test on failure, since the next lines dereference Rule.
  ASSERT_TRUE(result.Rule);
  EXPECT_EQ(result.Rule->Variable, "L:SEL");
  EXPECT_EQ(result.Rule->Values,
            (OrderedMap<std::string, std::string>{{"0", "noPed"}, {"1", "noMobile"}}));
  EXPECT_FALSE(result.Label);
  EXPECT_FALSE(result.Error);
}

}  // namespace
}  // namespace aislewing::registry
