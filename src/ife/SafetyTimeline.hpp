#pragma once

#include <cstdint>

namespace aislewing::ife {

/// The safety-video programme's shared playback clock: every seat derives the same position from
/// the anchor, the position at the anchor and the rate. Times are milliseconds on the seats'
/// clock (UTC ms since 1970).
///
/// Threading: none of its own; the owner calls it under its lock.
class SafetyTimeline {
 public:
  /// The position starts advancing this long after an unheld start.
  static constexpr double LeadInMs = 3000;
  /// After a hold ends the position advances again this much later.
  static constexpr double ResumeDelayMs = 1500;

  double AnchorMs() const { return anchorMs_; }
  double AnchorPositionMs() const { return anchorPositionMs_; }
  /// Raised by one on every change.
  std::int32_t Seq() const { return seq_; }
  /// 1 while advancing, 0 while held or stopped.
  std::int32_t Rate() const { return rate_; }
  bool Running() const { return running_; }

  double Position(double nowMs) const;
  void Start(double nowMs, bool held);
  /// False (and no change) unless running and advancing.
  bool Hold(double nowMs);
  /// False (and no change) unless running and held.
  bool Resume(double nowMs);
  /// Does nothing unless running.
  void Stop(double nowMs);

 private:
  double anchorMs_ = 0;
  double anchorPositionMs_ = 0;
  std::int32_t seq_ = 0;
  std::int32_t rate_ = 0;
  bool running_ = false;
};

}  // namespace aislewing::ife
