/*
 * Decides under one lock whether a warning is written or only counted.
 */
#include "common/RepeatedWarning.hpp"

namespace aislewing {

std::optional<std::uint64_t> RepeatedWarning::Admit() {
  const auto now = clock_->Monotonic();
  std::lock_guard lock(mutex_);
  if (lastWritten_ && now - *lastWritten_ < interval_) {
    ++leftOut_;
    return std::nullopt;
  }
  // Only an admitted warning restarts the interval, so a steady flood still surfaces.
  lastWritten_ = now;
  const auto leftOut = leftOut_;
  leftOut_ = 0;
  return leftOut;
}

}  // namespace aislewing
