/*
 * Falls back to the first entry of All, so the order of that array decides the default.
 */
#include "flight/MapRates.hpp"

#include <algorithm>

namespace aislewing::flight {

std::string MapRates::For(const BridgeSettings& settings) {
  if (settings.MapRate && std::find(All.begin(), All.end(), *settings.MapRate) != All.end()) {
    return *settings.MapRate;
  }
  return std::string(All[0]);
}

}  // namespace aislewing::flight
