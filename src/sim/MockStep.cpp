/*
 * Converts mock flight steps to names and back through one table indexed by the step's number, so
 * the table must keep the enum's order.
 */
#include "sim/MockStep.hpp"

#include <array>
#include <ostream>

namespace aislewing::sim {

namespace {

constexpr std::array<std::string_view, 14> kNames = {
    "ColdAndDark", "Powered", "Boarding", "DoorsClosed", "Pushback",    "TaxiOut", "TakeoffRoll",
    "Climb",       "Cruise",  "Descent",  "Approach",    "LandingRoll", "TaxiIn",  "Parked"};

}  // namespace

std::string_view ToString(MockStep step) {
  const auto index = static_cast<std::size_t>(step);
  // A negative value becomes a huge index and also yields the empty view.
  return index < kNames.size() ? kNames[index] : std::string_view();
}

std::optional<MockStep> ParseMockStep(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<MockStep>(i);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, MockStep step) {
  return os << ToString(step);
}

}  // namespace aislewing::sim
