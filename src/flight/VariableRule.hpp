#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/OrderedMap.hpp"
#include "registry/AircraftProfileEntry.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// Where one on/off value of the aircraft is read: an L-variable ("lvar") or one of the standard
/// simulation variables the samples carry (any other source).
struct VariableRule {
  /// "lvar" for an L-variable; profiles write "standard" for the others.
  std::optional<std::string> Source;
  /// "L:" + name for an L-variable, else the simulation variable's name.
  std::string Variable;
  /// On when the value is strictly greater.
  double OnAbove = 0.5;
  /// When present it replaces the threshold: value text to "on", "off" or another word.
  std::optional<OrderedMap<std::string, std::string>> ValueMap;

  /// The prefix of the standard door variables, followed by the door number from 0.
  static constexpr std::string_view DoorPrefix = "INTERACTIVE POINT OPEN:";

  /// None for no variable, a source "unsupported", or a blank variable name.
  static std::optional<VariableRule> From(const std::optional<registry::ProfileVariable>& variable);

  /// The trimmed name in "L:" form; a leading "L:" or "l:" is replaced by "L:".
  static std::string NormalizeLVar(std::string_view name);

  bool IsLVar() const { return Source == "lvar"; }

  /// The rule's value on the sample; none when the sample does not carry it.
  std::optional<double> Read(const sim::SimTelemetry& sample) const;
  /// On, off or unknown.
  std::optional<bool> IsOn(const sim::SimTelemetry& sample) const;

  friend bool operator==(const VariableRule&, const VariableRule&) = default;
  friend std::ostream& operator<<(std::ostream& os, const VariableRule& value);
};

}  // namespace aislewing::flight
