#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "common/Clock.hpp"
#include "hub/MediaSpikeTrigger.hpp"

namespace aislewing::hub {

/// The media trigger experiment: the bridge window fires it, seats poll it.
///
/// Threading: every member may be called from any thread; mutex_ guards the count and the last
/// trigger time.
class MediaSpikeTriggerState {
 public:
  explicit MediaSpikeTriggerState(const Clock& clock) : clock_(clock) {}

  MediaSpikeTrigger Current() const;
  /// Counts a trigger at now and answers Current() (which reads the clock again).
  MediaSpikeTrigger Trigger();

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::int32_t count_ = 0;
  std::optional<std::int64_t> lastMs_;
};

}  // namespace aislewing::hub
