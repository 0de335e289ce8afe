/*
 * Keeps a video timeline as an anchor: a position, the UTC time at which it holds and a rate of 0
 * or 1, from which later positions are computed rather than counted. The changing methods edit
 * these fields under the mutex, then leave the locked block before calling Timeline, which takes
 * the same non-recursive mutex again.
 */
#include "hub/SyncSpikeState.hpp"

#include <algorithm>

namespace aislewing::hub {

namespace {

constexpr std::int32_t MaxLeadMs = 10000;
constexpr std::int32_t MaxRttMs = 2000;
constexpr std::int32_t MaxJitterMs = 1000;
constexpr std::size_t MaxVideoIdLength = 20;

bool IsVideoId(std::string_view id) {
  if (id.empty() || id.size() > MaxVideoIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Adds in unsigned arithmetic, since signed overflow is undefined: after 2147483647 comes
// -2147483648.
std::int32_t NextSeq(std::int32_t seq) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(seq) + 1U);
}

}  // namespace

SyncSpikeState::SyncSpikeState(const Clock& clock)
    : clock_(clock), random_(std::random_device{}()) {}

std::int64_t SyncSpikeState::NowMs() const {
  return clock_.UtcNow().ToUnixMilliseconds();
}

// The caller must hold mutex_. With anchor time 5000, position 2000 and rate 1, time 5750 gives
// 2750; time 4000, still in the lead, gives 2000. With rate 0 the position stays 2000.
std::int64_t SyncSpikeState::PositionAtLocked(std::int64_t atMs) const {
  if (atMs < anchorMs_) return anchorPositionMs_;
  return anchorPositionMs_ + (atMs - anchorMs_) * rate_;
}

std::int64_t SyncSpikeState::PositionAt(std::int64_t atMs) const {
  std::lock_guard lock(mutex_);
  return PositionAtLocked(atMs);
}

SyncSpikeTimeline SyncSpikeState::Timeline() const {
  std::lock_guard lock(mutex_);
  return SyncSpikeTimeline{seq_,  videoId_, active_, anchorMs_, anchorPositionMs_,
                           rate_, NowMs(),  rttMs_,  jitterMs_};
}

SyncSpikeTimeline SyncSpikeState::Start(std::string_view videoId, std::int64_t atMs,
                                        std::int32_t leadMs) {
  {
    std::lock_guard lock(mutex_);
    // An id that fails the check is ignored and the previous video stays, while the timeline still
    // starts.
    if (IsVideoId(videoId)) videoId_ = std::string(videoId);
    active_ = true;
    anchorMs_ = NowMs() + std::clamp(leadMs, 0, MaxLeadMs);
    anchorPositionMs_ = std::max<std::int64_t>(atMs, 0);
    rate_ = 1;
    seq_ = NextSeq(seq_);
  }
  return Timeline();
}

SyncSpikeTimeline SyncSpikeState::Pause() {
  {
    std::lock_guard lock(mutex_);
    if (active_ && rate_ == 1) {
      const auto now = NowMs();
      // The position must be computed before the anchor time and the rate change, as it depends on
      // both. Pausing during the lead keeps the start position.
      anchorPositionMs_ = PositionAtLocked(now);
      anchorMs_ = now;
      rate_ = 0;
      seq_ = NextSeq(seq_);
    }
  }
  return Timeline();
}

SyncSpikeTimeline SyncSpikeState::Resume(std::int32_t leadMs) {
  {
    std::lock_guard lock(mutex_);
    if (active_ && rate_ == 0) {
      anchorMs_ = NowMs() + std::clamp(leadMs, 0, MaxLeadMs);
      rate_ = 1;
      seq_ = NextSeq(seq_);
    }
  }
  return Timeline();
}

// The anchor and rate stay as they are; with active_ false, Pause and Resume change nothing until
// the next Start.
SyncSpikeTimeline SyncSpikeState::Stop() {
  {
    std::lock_guard lock(mutex_);
    active_ = false;
    seq_ = NextSeq(seq_);
  }
  return Timeline();
}

SyncSpikeTimeline SyncSpikeState::SetLatency(std::int32_t rttMs, std::int32_t jitterMs) {
  {
    std::lock_guard lock(mutex_);
    rttMs_ = std::clamp(rttMs, 0, MaxRttMs);
    jitterMs_ = std::clamp(jitterMs, 0, MaxJitterMs);
  }
  return Timeline();
}

// Both ends of the range are included, and max must not be negative, which the clamp in SetLatency
// ensures.
std::int32_t SyncSpikeState::Draw(std::int32_t max) {
  std::lock_guard lock(randomMutex_);
  return std::uniform_int_distribution<std::int32_t>(0, max)(random_);
}

std::optional<PingDelays> SyncSpikeState::SimulatedDelay() {
  std::int32_t rtt = 0;
  std::int32_t jitter = 0;
  {
    std::lock_guard lock(mutex_);
    rtt = rttMs_;
    jitter = jitterMs_;
  }
  if (rtt == 0 && jitter == 0) return std::nullopt;
  const std::int32_t half = rtt / 2;
  const std::int32_t first = half + Draw(jitter);
  // The second part takes the rest of the division, so no millisecond is lost: 101 splits into 50
  // and 51. Each part gets its own jitter draw, so the total lies between rtt and rtt plus twice
  // the jitter.
  const std::int32_t second = (rtt - half) + Draw(jitter);
  return PingDelays{first, second};
}

}  // namespace aislewing::hub
