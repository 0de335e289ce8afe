/*
 * Follows one source on two levels: the debounced value drives the stuck flag, while the edges of
 * the raw signal reveal pulses that ended before the debounced value came on. Update relies on
 * state from the previous call, so samples must arrive in time order.
 */
#include "flight/PaSource.hpp"

namespace aislewing::flight {

void PaSource::Update(bool raw, double nowSeconds, const Logger* logger) {
  const bool wasOn = debounce_.Value() == true;
  debounce_.Update(raw, nowSeconds);
  const bool on = debounce_.Value() == true;

  if (on) {
    if (!wasOn) onSince_ = nowSeconds;
    if (!stuck_ && nowSeconds - onSince_ >= StuckAfterSeconds) {
      stuck_ = true;
      if (logger != nullptr) {
        logger->Warn(
            "PA source {Source} on for {Minutes:F0} min: ignored until it goes off (CS-23)", name_,
            StuckAfterSeconds / 60);
      }
    }
  } else {
    stuck_ = false;
  }

  if (raw && !lastRaw_) {
    rawOnSince_ = nowSeconds;
    // A raw pulse that begins while the debounced value is still on counts as having reached it.
    reachedOn_ = on;
  }
  if (raw && on) reachedOn_ = true;
  if (!raw && lastRaw_ && !reachedOn_ && logger != nullptr) {
    logger->Info(
        "PA source {Source} on for {Seconds:F1} s, under its {Minimum:F1} s minimum: no PA", name_,
        nowSeconds - rawOnSince_, minimumSeconds_);
  }
  lastRaw_ = raw;
}

void PaSource::Reset() {
  debounce_.Clear();
  stuck_ = false;
  lastRaw_ = false;
}

}  // namespace aislewing::flight
