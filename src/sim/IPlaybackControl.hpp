#pragma once

#include <span>

namespace aislewing::sim {

/// Pause and rate of a source that plays back (mock and replay).
///
/// Threading: every member may be called from any thread; a change takes effect from the
/// source's next tick.
class IPlaybackControl {
 public:
  virtual ~IPlaybackControl() = default;

  virtual bool Paused() const = 0;
  /// Pause or resume; a plain flag with no other effect.
  virtual void SetPaused(bool paused) = 0;
  /// Playback rate, 1 at construction.
  virtual double Rate() const = 0;
  /// The rates this source accepts.
  virtual std::span<const double> Rates() const = 0;
  /// Stores the rate when it equals one of Rates exactly; otherwise throws std::out_of_range
  /// naming the parameter "rate", and the rate stays.
  virtual void SetRate(double rate) = 0;
};

}  // namespace aislewing::sim
