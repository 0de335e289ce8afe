#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace aislewing::sim {

/// The steps of a mock flight, in the order it flies them.
enum class MockStep : std::int32_t {
  ColdAndDark = 0,
  Powered = 1,
  Boarding = 2,
  DoorsClosed = 3,
  Pushback = 4,
  TaxiOut = 5,
  TakeoffRoll = 6,
  Climb = 7,
  Cruise = 8,
  Descent = 9,
  Approach = 10,
  LandingRoll = 11,
  TaxiIn = 12,
  Parked = 13,
};

/// The step's name as the admin page shows it ("ColdAndDark", "Cruise", ...).
std::string_view ToString(MockStep step);
/// The step with exactly that name (case-sensitive), or none.
std::optional<MockStep> ParseMockStep(std::string_view name);

std::ostream& operator<<(std::ostream& os, MockStep step);

}  // namespace aislewing::sim
