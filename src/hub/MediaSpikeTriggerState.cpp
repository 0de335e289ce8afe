#include "hub/MediaSpikeTriggerState.hpp"

namespace aislewing::hub {

MediaSpikeTrigger MediaSpikeTriggerState::Current() const {
  std::lock_guard lock(mutex_);
  return MediaSpikeTrigger{count_, lastMs_, clock_.UtcNow().ToUnixMilliseconds()};
}

MediaSpikeTrigger MediaSpikeTriggerState::Trigger() {
  {
    std::lock_guard lock(mutex_);
    // Wraps rather than overflowing; the count only labels triggers for the seats.
    count_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(count_) + 1U);
    lastMs_ = clock_.UtcNow().ToUnixMilliseconds();
  }
  return Current();
}

}  // namespace aislewing::hub
