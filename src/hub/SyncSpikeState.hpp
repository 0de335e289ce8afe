#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/Clock.hpp"
#include "hub/SyncSpikeTimeline.hpp"

namespace aislewing::hub {

/// A pair of delays for one "pong": waited before building it and before sending it.
struct PingDelays {
  std::int32_t FirstMs = 0;
  std::int32_t SecondMs = 0;
  friend bool operator==(const PingDelays&, const PingDelays&) = default;
};

/// The shared video timeline experiment, with a simulated network delay for the websocket clock
/// probe. Every changing operation answers Timeline() taken after the change.
///
/// Threading: every member may be called from any thread; mutex_ guards the timeline fields and
/// the random generator is guarded by its own randomMutex_ (drawn outside mutex_).
class SyncSpikeState {
 public:
  static constexpr std::string_view DefaultVideoId = "aqz-KE-bpKQ";

  explicit SyncSpikeState(const Clock& clock);

  SyncSpikeTimeline Timeline() const;
  /// Starts (or restarts) the timeline leadMs ahead of now at position atMs.
  SyncSpikeTimeline Start(std::string_view videoId, std::int64_t atMs, std::int32_t leadMs);
  SyncSpikeTimeline Pause();
  SyncSpikeTimeline Resume(std::int32_t leadMs);
  SyncSpikeTimeline Stop();
  SyncSpikeTimeline SetLatency(std::int32_t rttMs, std::int32_t jitterMs);
  /// The ping delay hook: none when both the round trip and the jitter are 0.
  std::optional<PingDelays> SimulatedDelay();

  /// The video position at UTC milliseconds `atMs`.
  std::int64_t PositionAt(std::int64_t atMs) const;

 private:
  std::int64_t NowMs() const;
  std::int64_t PositionAtLocked(std::int64_t atMs) const;
  std::int32_t Draw(std::int32_t max);

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::string videoId_{DefaultVideoId};
  std::int64_t anchorMs_ = 0;
  std::int64_t anchorPositionMs_ = 0;
  std::int32_t seq_ = 0;
  std::int32_t rate_ = 0;
  std::int32_t rttMs_ = 0;
  std::int32_t jitterMs_ = 0;
  bool active_ = false;

  std::mutex randomMutex_;
  std::mt19937 random_;
};

}  // namespace aislewing::hub
