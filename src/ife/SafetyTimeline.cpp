/*
 * Computes a playback position from an anchor and a rate, and moves the anchor at each start,
 * hold, resume and stop.
 */
#include "ife/SafetyTimeline.hpp"

namespace aislewing::ife {

// An unheld start at 1000 anchors at 4000, so 3500 gives 0 and 5500 gives 1500.
double SafetyTimeline::Position(double nowMs) const {
  if (!running_ || nowMs < anchorMs_) return anchorPositionMs_;
  return anchorPositionMs_ + (nowMs - anchorMs_) * rate_;
}

void SafetyTimeline::Start(double nowMs, bool held) {
  running_ = true;
  anchorPositionMs_ = 0;
  anchorMs_ = held ? nowMs : nowMs + LeadInMs;
  rate_ = held ? 0 : 1;
  ++seq_;
}

bool SafetyTimeline::Hold(double nowMs) {
  if (!running_ || rate_ != 1) return false;
  // Taken before the anchor and rate change, since Position reads both.
  anchorPositionMs_ = Position(nowMs);
  anchorMs_ = nowMs;
  rate_ = 0;
  ++seq_;
  return true;
}

bool SafetyTimeline::Resume(double nowMs) {
  if (!running_ || rate_ != 0) return false;
  anchorMs_ = nowMs + ResumeDelayMs;
  rate_ = 1;
  ++seq_;
  return true;
}

void SafetyTimeline::Stop(double nowMs) {
  if (!running_) return;
  anchorPositionMs_ = Position(nowMs);
  anchorMs_ = nowMs;
  rate_ = 0;
  running_ = false;
  ++seq_;
}

}  // namespace aislewing::ife
