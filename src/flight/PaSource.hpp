#pragma once

#include <optional>
#include <string>

#include "common/Log.hpp"
#include "flight/Debounced.hpp"

namespace aislewing::flight {

/// One public-address source of the cabin: its debounced on/off value, the shortest raw on-time
/// that counts as an announcement, and stuck detection (on for 300 s: ignored until it goes off).
/// Times are monotonic seconds.
class PaSource {
 public:
  static constexpr double OffDelaySeconds = 1.5;
  static constexpr double StuckAfterSeconds = 300;

  PaSource(std::string name, double minimumSeconds)
      : name_(std::move(name)),
        minimumSeconds_(minimumSeconds),
        debounce_(minimumSeconds, OffDelaySeconds) {}

  /// Feeds one raw value; logs a stuck source and a raw on-time too short to count.
  void Update(bool raw, double nowSeconds, const Logger* logger);
  /// Clears the debounced value, the stuck flag and the last raw value.
  void Reset();

  const std::string& Name() const { return name_; }
  double MinimumSeconds() const { return minimumSeconds_; }
  bool Stuck() const { return stuck_; }
  /// Debounced on and not stuck.
  bool Active() const { return debounce_.Value() == true && !stuck_; }

 private:
  std::string name_;
  double minimumSeconds_;
  Debounced debounce_;
  double onSince_ = 0;
  double rawOnSince_ = 0;
  bool lastRaw_ = false;
  bool reachedOn_ = false;
  bool stuck_ = false;
};

}  // namespace aislewing::flight
