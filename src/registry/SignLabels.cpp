/*
 * Turns the label JSON of a no-smoking sign into a fixed label, a rule that depends on a variable,
 * or an error text. Parse sorts the input by its JSON type and stops at the first problem, which
 * Failure wraps into a result. The stream operators print results in a readable record form.
 */
#include "registry/SignLabels.hpp"

#include <algorithm>
#include <ostream>

#include "common/RecordPrint.hpp"
#include "common/Text.hpp"
#include "registry/detail/JsonMembers.hpp"

namespace aislewing::registry {

namespace {

SignLabelResult Failure(std::string message) {
  SignLabelResult result;
  result.Error = std::move(message);
  return result;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const FromVariable& value) {
  return os << "FromVariable { Variable = " << value.Variable << ", Values = " << value.Values
            << " }";
}

std::ostream& operator<<(std::ostream& os, const SignLabelResult& value) {
  os << "SignLabelResult { Label = ";
  PrintField(os, value.Label);
  os << ", Rule = ";
  PrintField(os, value.Rule);
  os << ", Error = ";
  PrintField(os, value.Error);
  return os << " }";
}

bool SignLabels::IsLabel(std::string_view text) {
  return std::find(Labels.begin(), Labels.end(), text) != Labels.end();
}

SignLabelResult SignLabels::Parse(const JsonValue& node) {
  // No label stated is not an error: all three fields stay empty.
  if (node.IsUndefined() || node.IsNull()) return {};
  if (node.IsString()) {
    const auto& text = node.AsString();
    if (IsLabel(text)) return SignLabelResult{text, std::nullopt, std::nullopt};
    return Failure("unknown label '" + text + "'");
  }
  if (!node.IsObject()) return Failure("must be a label or { variable, values }");

  const auto& object = node.AsObject();
  // A variable that is not text at all is as unusable as a missing one.
  const JsonValue* variable = detail::FindIgnoreCase(object, "variable");
  if (variable == nullptr || !variable->IsString() || variable->AsString().empty()) {
    return Failure("needs a variable");
  }
  const JsonValue* values = detail::FindIgnoreCase(object, "values");
  // An empty object is refused too, so a rule has at least one entry.
  if (values == nullptr || !values->IsObject() || values->AsObject().empty()) {
    return Failure("needs values");
  }
  FromVariable rule;
  rule.Variable = variable->AsString();
  for (const auto& member : values->AsObject()) {
    // One bad entry fails the whole rule, and the entries already read are discarded.
    if (!member.Value.IsString() || !IsLabel(member.Value.AsString())) {
      return Failure("unknown label for value " + member.Name);
    }
    rule.Values.InsertOrAssign(member.Name, member.Value.AsString());
  }
  SignLabelResult result;
  result.Rule = std::move(rule);
  return result;
}

}  // namespace aislewing::registry
