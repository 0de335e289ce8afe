/*
 * Chooses the label of the no-smoking sign. From turns a profile's JSON into either a fixed label
 * or a variable with a value table, and Label applies that rule to a sample's L-variables.
 * Unusable JSON, a variable the sample lacks and a value the table lacks all end at the default
 * label.
 */
#include "flight/SignLabelRule.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"
#include "flight/VariableRule.hpp"
#include "flight/detail/Numbers.hpp"
#include "registry/SignLabels.hpp"

namespace aislewing::flight {

SignLabelRule SignLabelRule::Default() {
  SignLabelRule rule;
  rule.Fixed = std::string(DefaultLabel);
  return rule;
}

SignLabelRule SignLabelRule::From(const JsonValue& raw) {
  auto parsed = registry::SignLabels::Parse(raw);
  if (parsed.Rule) {
    SignLabelRule rule;
    // Label looks this name up as it stands, so the "L:" form has to be settled here.
    rule.Variable = VariableRule::NormalizeLVar(parsed.Rule->Variable);
    rule.Values = std::move(parsed.Rule->Values);
    return rule;
  }
  if (parsed.Label) {
    SignLabelRule rule;
    rule.Fixed = std::move(parsed.Label);
    return rule;
  }
  return Default();
}

std::string SignLabelRule::Label(const sim::LVarMap& lvars) const {
  if (Fixed) return *Fixed;
  if (Variable && Values) {
    if (const double* value = lvars.Find(*Variable)) {
      // The table is keyed by integer text: a reading of 1.9999 becomes "2" and finds that entry.
      if (const auto* label = Values->Find(detail::RoundedIntegerText(*value))) return *label;
    }
  }
  return std::string(DefaultLabel);
}

std::ostream& operator<<(std::ostream& os, const SignLabelRule& value) {
  os << "SignLabelRule { Fixed = ";
  PrintField(os, value.Fixed);
  os << ", Variable = ";
  PrintField(os, value.Variable);
  os << ", Values = ";
  PrintField(os, value.Values);
  return os << " }";
}

}  // namespace aislewing::flight
