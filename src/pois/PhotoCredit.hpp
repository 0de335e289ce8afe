#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::pois {

/// Author, licence and source page of a photo or logo.
struct PhotoCredit {
  std::optional<std::string> Author;
  /// The licence's name.
  std::string Licence;
  std::string SourceUrl;
};
AISLEWING_WIRE_RECORD(PhotoCredit, Author, Licence, SourceUrl)

}  // namespace aislewing::pois
