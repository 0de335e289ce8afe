#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "sim/IPlaybackControl.hpp"
#include "sim/ISimSource.hpp"
#include "sim/MockFlight.hpp"
#include "sim/MockScenario.hpp"
#include "sim/detail/PeriodicLoop.hpp"

namespace aislewing::sim {

/// The scripted mock flight as a simulator source: every 50 ms it advances the flight by the time
/// that passed times the playback rate and raises one sample, also while paused.
///
/// Threading: the run loop advances the flight and raises TelemetryReceived on its own thread;
/// commands come from request threads. `mutex_` guards the flight; the pause, rate and PA flags
/// are atomics read once per tick.
class MockSimSource final : public ISimSource, public IPlaybackControl {
 public:
  static constexpr std::array<double, 10> AllowedRates = {0.25, 0.5, 1, 2, 4, 8, 16, 32, 64, 128};
  static constexpr const char* PaVariable = "L:AISLEWING_PA_ACTIVE";

  /// `startDay` in days since 0001-01-01.
  MockSimSource(std::shared_ptr<const MockScenario> scenario, std::int32_t startDay, Clock& clock,
                Logger logger);
  ~MockSimSource() override;

  std::string Name() const override { return name_; }
  SimSourceKind Kind() const override { return SimSourceKind::Mock; }
  SimConnection Connection() const override;
  std::optional<SimAircraft> Aircraft() const override { return scenario_->Aircraft; }
  Event<const SimTelemetry&>& TelemetryReceived() override { return telemetryReceived_; }
  void Start() override;
  void Dispose() override;

  bool Paused() const override { return paused_.load(); }
  void SetPaused(bool paused) override { paused_.store(paused); }
  double Rate() const override { return rate_.load(); }
  std::span<const double> Rates() const override { return AllowedRates; }
  /// Throws std::out_of_range "Allowed rates: 0.25, 0.5, ..." for a rate not in AllowedRates.
  void SetRate(double rate) override;

  const std::shared_ptr<const MockScenario>& Scenario() const { return scenario_; }
  std::int32_t StartDay() const { return startDay_; }
  MockStep Step() const;
  /// Runs the flight to the start of `step` (starting over when it is at or past it).
  void Jump(MockStep step);
  /// Back to cold and dark.
  void Restart();
  /// While on, every sample carries the PA variable.
  bool Pa() const { return pa_.load(); }
  void SetPa(bool on) { pa_.store(on); }

 private:
  void Tick(Clock::Duration sinceLastTick);

  const std::shared_ptr<const MockScenario> scenario_;
  const std::int32_t startDay_;
  const std::string name_;
  mutable std::mutex mutex_;
  MockFlight flight_;
  std::atomic<bool> paused_{false};
  std::atomic<double> rate_{1};
  std::atomic<bool> pa_{false};
  Event<const SimTelemetry&> telemetryReceived_;
  detail::PeriodicLoop loop_;  // last: stopped before the members its tick uses go away
};

}  // namespace aislewing::sim
