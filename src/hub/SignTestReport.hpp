#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::hub {

/// The bridge window's report of a cabin-sign test (POST /api/admin/debug/sign-test).
struct SignTestReport {
  std::optional<std::string> Aircraft;
  std::optional<std::string> Profile;
  /// The test's result table as one text, lines included.
  std::string Table;
  /// The suggested profile as one text.
  std::optional<std::string> Suggestion;
};
AISLEWING_WIRE_RECORD(SignTestReport, Aircraft, Profile, Table, Suggestion)

}  // namespace aislewing::hub
