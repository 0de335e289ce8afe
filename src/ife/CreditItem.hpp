#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// One credit line of the credits page.
struct CreditItem {
  /// What is credited.
  std::string Name;
  /// What it provides and who made it.
  std::optional<std::string> Detail;
  /// Its licence or terms.
  std::string Licence;
  /// An absolute http or https link to the source; none otherwise.
  std::optional<std::string> Url;
};
AISLEWING_WIRE_RECORD(CreditItem, Name, Detail, Licence, Url)

}  // namespace aislewing::ife
