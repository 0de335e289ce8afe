#pragma once

#include <array>
#include <string>
#include <string_view>

#include "flight/BridgeSettings.hpp"

namespace aislewing::flight {

/// The moving-map update rates a user may choose.
struct MapRates {
  MapRates() = delete;

  static constexpr std::array<std::string_view, 2> All{"performance", "smooth"};

  /// The settings' `MapRate` when it is one of All (exact, case-sensitive), else "performance".
  static std::string For(const BridgeSettings& settings);
};

}  // namespace aislewing::flight
