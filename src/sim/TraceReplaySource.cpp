/*
 * Plays a recorded trace from memory. The constructor reads all frames up front, and the loop then
 * calls the tick, which turns elapsed time into a playback position, finds the frame in force
 * there and raises its sample. Pause and rate come in through atomics that the tick loads, so a
 * change shows at the next tick. Disposing stops the loop, and the destructor does the same.
 */
#include "sim/TraceReplaySource.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/Gzip.hpp"
#include "sim/TraceFiles.hpp"

namespace aislewing::sim {

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(50);

}  // namespace

TraceReplaySource::TraceReplaySource(const std::filesystem::path& path, Clock& clock, Logger logger)
    : loop_(clock, kTickPeriod, std::move(logger), "Trace replay") {
  auto [header, frames] = TraceFiles::Read(path);
  // Later code calls frames_.back() unchecked, so an empty trace must be refused here.
  if (frames.empty()) throw InvalidDataError("Trace has no frames");
  header_ = std::move(header);
  frames_ = std::move(frames);
  file_ = path.filename().string();
  name_ = "Replay " + file_ + " (" + header_.SourceName + ")";
}

TraceReplaySource::~TraceReplaySource() {
  Dispose();
}

SimConnection TraceReplaySource::Connection() const {
  return loop_.Started() ? SimConnection::Connected : SimConnection::Connecting;
}

void TraceReplaySource::Start() {
  loop_.Start([this](Clock::Duration sinceLastTick) { Tick(sinceLastTick); });
}

void TraceReplaySource::Dispose() {
  loop_.Stop();
}

void TraceReplaySource::SetRate(double rate) {
  // Rates are compared exactly: 3 is refused, and so is NaN, which equals nothing.
  if (std::find(AllowedRates.begin(), AllowedRates.end(), rate) == AllowedRates.end()) {
    throw std::out_of_range(
        "Specified argument was out of the range of valid values. (Parameter 'rate')");
  }
  rate_.store(rate);
}

std::size_t TraceReplaySource::FrameAt(const std::vector<TraceFrame>& frames, double positionMs,
                                       std::size_t hint) {
  std::size_t index =
      hint < frames.size() && static_cast<double>(frames[hint].Rt) <= positionMs ? hint : 0;
  // Of several frames with the same time, the last one wins.
  while (index + 1 < frames.size() && static_cast<double>(frames[index + 1].Rt) <= positionMs) {
    ++index;
  }
  return index;
}

void TraceReplaySource::Tick(Clock::Duration sinceLastTick) {
  double position = positionMs_.load();
  const bool paused = paused_.load();
  if (!paused) {
    // The time that passed counts in whole ticks, as the stopwatch of a recording does.
    position += TotalMilliseconds(ToTimeSpan(sinceLastTick)) * rate_.load();
  }
  // The overshoot is dropped: with a last frame at 90000, position 90010 restarts at 0, not 10.
  if (position > static_cast<double>(frames_.back().Rt)) position = 0;
  positionMs_.store(position);
  hint_ = FrameAt(frames_, position, hint_);
  const SimTelemetry& sample = frames_[hint_].F;
  if (!paused) {
    telemetryReceived_.Raise(sample);
    return;
  }
  // Marking a copy keeps the stored frame as recorded for the next pass.
  SimTelemetry pausedSample = sample;
  pausedSample.Paused = true;
  telemetryReceived_.Raise(pausedSample);
}

}  // namespace aislewing::sim
