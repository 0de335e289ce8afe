#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "hub/ProfileReadingBody.hpp"
#include "hub/ProfileVariableBody.hpp"

namespace aislewing::hub {

/// The aircraft profile chosen for the loaded aircraft, with its variables and live readings.
struct ProfileInfoBody {
  std::string Id;
  std::string Name;
  /// How far the profile is verified, as its registry entry states it.
  std::optional<std::string> Confidence;
  /// Confidence is exactly "confirmed".
  bool Confirmed = false;
  /// The label the no-smoking sign shows now.
  std::string NoSmokingLabel;
  std::vector<ProfileVariableBody> Variables;
  std::vector<ProfileReadingBody> Readings;
};
AISLEWING_WIRE_RECORD(ProfileInfoBody, Id, Name, Confidence, Confirmed, NoSmokingLabel, Variables,
                      Readings)

}  // namespace aislewing::hub
