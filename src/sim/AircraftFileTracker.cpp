/*
 * Holds one accepted path and one ignored path, and tests each offer against both.
 */
#include "sim/AircraftFileTracker.hpp"

#include "common/Text.hpp"

namespace aislewing::sim {

void AircraftFileTracker::Reset() {
  // Without this test a second Reset would clear Ignored.
  if (Current) Ignored = Current;
  Current.reset();
}

bool AircraftFileTracker::Offer(const std::string& path) {
  if (Text::IsNullOrWhiteSpace(path) || path == Current || path == Ignored) return false;
  Current = path;
  Ignored.reset();
  return true;
}

}  // namespace aislewing::sim
