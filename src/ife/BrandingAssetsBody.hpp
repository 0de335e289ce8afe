#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/WireRecord.hpp"
#include "ife/BrandingLogo.hpp"

namespace aislewing::ife {

/// The airline's logos for the current flight.
struct BrandingAssetsBody {
  std::int32_t Version = 0;
  std::optional<std::string> BrandingId;
  /// In slot order "full", "symbol", "mono", "programme".
  std::vector<BrandingLogo> Logos;
  bool Loading = false;
};
AISLEWING_WIRE_RECORD(BrandingAssetsBody, Version, BrandingId, Logos, Loading)

}  // namespace aislewing::ife
