#pragma once

#include <optional>

namespace aislewing::flight {

/// One on/off/unknown signal that takes a new value only once it has been steady for its delay,
/// so a value that flips back within the delay is never taken. Times are monotonic seconds.
class Debounced {
 public:
  /// `onDelaySeconds` for a new value true, `offDelaySeconds` for false or unknown.
  Debounced(double onDelaySeconds, double offDelaySeconds)
      : onDelaySeconds_(onDelaySeconds), offDelaySeconds_(offDelaySeconds) {}

  /// The first update takes its value at once.
  void Update(std::optional<bool> value, double nowSeconds);
  /// Back to the state before the first update.
  void Clear();

  /// Unknown before the first update.
  std::optional<bool> Value() const { return value_; }
  bool Started() const { return started_; }

 private:
  double onDelaySeconds_;
  double offDelaySeconds_;
  bool started_ = false;
  std::optional<bool> candidate_;
  double candidateSince_ = 0;
  std::optional<bool> value_;
};

}  // namespace aislewing::flight
