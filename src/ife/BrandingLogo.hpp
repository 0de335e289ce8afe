#pragma once

#include <cstdint>
#include <string>

#include "common/WireRecord.hpp"
#include "pois/PhotoCredit.hpp"

namespace aislewing::ife {

/// One airline logo the bridge holds in its cache.
struct BrandingLogo {
  /// "full", "symbol", "mono" or "programme".
  std::string Slot;
  /// Where the bridge serves the image, with the file name and check time as query values.
  std::string Url;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  pois::PhotoCredit Credit;
  bool Trademarked = false;
};
AISLEWING_WIRE_RECORD(BrandingLogo, Slot, Url, Width, Height, Credit, Trademarked)

}  // namespace aislewing::ife
