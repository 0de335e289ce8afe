/*
 * Reads one on/off value of the aircraft from a sample. From turns a profile entry into a rule,
 * Read fetches the raw number, and IsOn judges it by the value map or, without one, by the
 * threshold. An unknown variable or a reading the sample lacks stays none throughout, so callers
 * can tell "unknown" from "off".
 */
#include "flight/VariableRule.hpp"

#include <cmath>
#include <ostream>

#include "common/NumberFormat.hpp"
#include "common/RecordPrint.hpp"
#include "common/Text.hpp"
#include "flight/detail/Numbers.hpp"

namespace aislewing::flight {

std::optional<VariableRule> VariableRule::From(
    const std::optional<registry::ProfileVariable>& variable) {
  if (!variable || variable->Source == "unsupported" || !variable->Variable ||
      Text::IsNullOrWhiteSpace(*variable->Variable)) {
    return std::nullopt;
  }
  VariableRule rule;
  rule.Source = variable->Source;
  // Only L-variable names are normalized; other names are kept exactly, because Read compares them
  // character by character.
  rule.Variable =
      variable->Source == "lvar" ? NormalizeLVar(*variable->Variable) : *variable->Variable;
  rule.OnAbove = variable->OnAbove.value_or(0.5);
  rule.ValueMap = variable->ValueMap;
  return rule;
}

std::string VariableRule::NormalizeLVar(std::string_view name) {
  // Trimming comes first, so that a prefix behind leading spaces is still recognized: " l:FOO"
  // becomes "L:FOO".
  auto trimmed = Text::Trim(name);
  if (trimmed.starts_with("L:") || trimmed.starts_with("l:")) trimmed.remove_prefix(2);
  return "L:" + std::string(trimmed);
}

std::optional<double> VariableRule::Read(const sim::SimTelemetry& sample) const {
  if (IsLVar()) {
    // A sample may carry no L-variable map at all, which reads the same as a variable missing from
    // it.
    const double* value = sample.LVars ? sample.LVars->Find(Variable) : nullptr;
    return value ? std::optional<double>(*value) : std::nullopt;
  }
  // Switches are turned into 1 or 0 so that the default threshold of 0.5 separates them.
  if (Variable == "ELECTRICAL MASTER BATTERY") return sample.BatteryMaster ? 1.0 : 0.0;
  if (Variable == "ELECTRICAL MAIN BUS VOLTAGE") return sample.MainBusVolts;
  if (Variable == "CABIN SEATBELTS ALERT SWITCH") return sample.SeatbeltsSwitch ? 1.0 : 0.0;
  if (Variable == "CABIN NO SMOKING ALERT SWITCH") return sample.NoSmokingSwitch ? 1.0 : 0.0;
  if (std::string_view(Variable).starts_with(DoorPrefix)) {
    // "INTERACTIVE POINT OPEN:2" reads element 2 of the door list. A bad number, a negative one or
    // one past the end falls through to none.
    const auto door = detail::ParseInteger(std::string_view(Variable).substr(DoorPrefix.size()));
    if (door && *door >= 0 && sample.DoorsOpen &&
        static_cast<std::size_t>(*door) < sample.DoorsOpen->size()) {
      return (*sample.DoorsOpen)[static_cast<std::size_t>(*door)];
    }
  }
  return std::nullopt;
}

std::optional<bool> VariableRule::IsOn(const sim::SimTelemetry& sample) const {
  const auto value = Read(sample);
  if (!value) return std::nullopt;
  // The comparison is strict, so a reading equal to the threshold is off.
  if (!ValueMap) return *value > OnAbove;
  // Whole readings are keyed by their digits ("2" for 2.0000004), others by their shortest text.
  const double rounded = std::nearbyint(*value);
  // A reading of 1.5 is 0.5 away from its rounded value 2, so it is looked up as "1.5" and doesn't
  // match an entry for "2".
  const auto key = std::fabs(*value - rounded) < 1e-6 ? detail::RoundedIntegerText(*value)
                                                      : FormatNumber(*value);
  const auto* word = ValueMap->Find(key);
  if (word != nullptr && *word == "on") return true;
  if (word != nullptr && *word == "off") return false;
  // A value the map lacks, or maps to another word, is unknown; the threshold is not consulted as
  // a fallback.
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const VariableRule& value) {
  os << "VariableRule { Source = ";
  PrintField(os, value.Source);
  os << ", Variable = " << value.Variable << ", OnAbove = ";
  PrintField(os, value.OnAbove);
  os << ", ValueMap = ";
  PrintField(os, value.ValueMap);
  return os << " }";
}

}  // namespace aislewing::flight
