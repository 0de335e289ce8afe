#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "common/JsonBind.hpp"

namespace aislewing::pois {

/// Sizes and dates of a place, as the knowledge base gives them.
struct PoiFacts {
  std::optional<std::int64_t> Population{};
  std::optional<double> ElevationM{};
  std::optional<double> AreaKm2{};
  std::optional<double> LengthKm{};
  /// Year of the World Heritage inscription.
  std::optional<std::int32_t> UnescoYear{};

  friend bool operator==(const PoiFacts&, const PoiFacts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PoiFacts& facts);
};
AISLEWING_JSON_FIELDS(PoiFacts, Population, ElevationM, AreaKm2, LengthKm, UnescoYear)

}  // namespace aislewing::pois
