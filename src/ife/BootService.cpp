/*
 * Picks the boot length from the current settings, with the default for an absent or unlisted
 * value, and counts a skip before raising Changed, so handlers read the new count.
 */
#include "ife/BootService.hpp"

#include <algorithm>

namespace aislewing::ife {

bool BootService::IsLength(std::string_view length) {
  return std::find(Lengths.begin(), Lengths.end(), length) != Lengths.end();
}

std::string BootService::LengthFor(const flight::BridgeSettings& settings) {
  if (settings.BootLength && IsLength(*settings.BootLength)) return *settings.BootLength;
  return std::string(DefaultLength);
}

std::string BootService::Length() const {
  return LengthFor(*settings_.Get());
}

void BootService::Skip() {
  skip_.fetch_add(1);
  changed_.Raise();
}

}  // namespace aislewing::ife
