#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "common/TimeSpan.hpp"
#include "sim/IPlaybackControl.hpp"
#include "sim/ISimSource.hpp"
#include "sim/TraceFrame.hpp"
#include "sim/TraceHeader.hpp"
#include "sim/detail/PeriodicLoop.hpp"

namespace aislewing::sim {

/// Plays a recorded trace back as a simulator source: every 50 ms it raises the recorded sample
/// at the playback position, unchanged (marked paused while paused), looping at the end.
///
/// Threading: the run loop is the only writer of the position and raises TelemetryReceived on its
/// own thread; the pause and rate flags are atomics written by request threads. Header and
/// frames never change after construction.
class TraceReplaySource final : public ISimSource, public IPlaybackControl {
 public:
  static constexpr std::array<double, 8> AllowedRates = {0.5, 1, 2, 4, 8, 16, 32, 64};

  /// Reads the whole trace at `path` (already resolved inside the trace folder); the errors of
  /// TraceFiles::Read pass through, and a trace without frames throws InvalidDataError
  /// "Trace has no frames".
  TraceReplaySource(const std::filesystem::path& path, Clock& clock, Logger logger);
  ~TraceReplaySource() override;

  std::string Name() const override { return name_; }
  SimSourceKind Kind() const override { return SimSourceKind::Replay; }
  SimConnection Connection() const override;
  std::optional<SimAircraft> Aircraft() const override { return header_.Aircraft; }
  Event<const SimTelemetry&>& TelemetryReceived() override { return telemetryReceived_; }
  void Start() override;
  void Dispose() override;

  bool Paused() const override { return paused_.load(); }
  void SetPaused(bool paused) override { paused_.store(paused); }
  double Rate() const override { return rate_.load(); }
  std::span<const double> Rates() const override { return AllowedRates; }
  void SetRate(double rate) override;

  /// The trace's file name without folder.
  const std::string& File() const { return file_; }
  /// Playback position in trace milliseconds.
  double Position() const { return positionMs_.load(); }
  /// The last frame's time.
  TimeSpan Duration() const { return std::chrono::milliseconds(frames_.back().Rt); }
  const TraceHeader& Header() const { return header_; }

  /// Index of the last frame that starts at or before `positionMs` (frame 0 when none does),
  /// searching forward from `hint` when that is valid and not past the position.
  static std::size_t FrameAt(const std::vector<TraceFrame>& frames, double positionMs,
                             std::size_t hint);

 private:
  void Tick(Clock::Duration sinceLastTick);

  TraceHeader header_;
  std::vector<TraceFrame> frames_;
  std::string file_;
  std::string name_;
  std::atomic<double> positionMs_{0};
  std::atomic<double> rate_{1};
  std::atomic<bool> paused_{false};
  std::size_t hint_ = 0;  ///< loop thread only
  Event<const SimTelemetry&> telemetryReceived_;
  detail::PeriodicLoop loop_;  // last: stopped before the members its tick uses go away
};

}  // namespace aislewing::sim
