/*
 * Plays a scripted flight as a simulator source on a periodic loop. Each pass of the loop calls
 * Tick, which advances the flight under the mutex, takes a sample from it and raises that sample
 * to listeners. Step, Jump and Restart use the same mutex, so they act between ticks.
 */
#include "sim/MockSimSource.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace aislewing::sim {

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(50);

const std::shared_ptr<const LVarMap>& PaLVars() {
  static const std::shared_ptr<const LVarMap> map =
      std::make_shared<const LVarMap>(LVarMap{{MockSimSource::PaVariable, 1.0}});
  return map;
}

}  // namespace

MockSimSource::MockSimSource(std::shared_ptr<const MockScenario> scenario, std::int32_t startDay,
                             Clock& clock, Logger logger)
    : scenario_(std::move(scenario)),
      startDay_(startDay),
      name_("Mock flight " + scenario_->Origin.Icao + " \u2192 " + scenario_->Destination.Icao),
      flight_(scenario_, startDay),
      loop_(clock, kTickPeriod, std::move(logger), "Mock flight") {}

MockSimSource::~MockSimSource() {
  Dispose();
}

SimConnection MockSimSource::Connection() const {
  // Reports Connected once the loop has started, as there is no simulator to wait for.
  return loop_.Started() ? SimConnection::Connected : SimConnection::Connecting;
}

void MockSimSource::Start() {
  loop_.Start([this](Clock::Duration sinceLastTick) { Tick(sinceLastTick); });
}

void MockSimSource::Dispose() {
  loop_.Stop();
}

void MockSimSource::SetRate(double rate) {
  // Exact comparison of doubles works here because each allowed rate is a power of two.
  if (std::find(AllowedRates.begin(), AllowedRates.end(), rate) == AllowedRates.end()) {
    throw std::out_of_range(fmt::format("Allowed rates: {}", fmt::join(AllowedRates, ", ")));
  }
  rate_.store(rate);
}

MockStep MockSimSource::Step() const {
  std::lock_guard lock(mutex_);
  return flight_.Step();
}

void MockSimSource::Jump(MockStep step) {
  std::lock_guard lock(mutex_);
  flight_.JumpTo(step);
}

void MockSimSource::Restart() {
  std::lock_guard lock(mutex_);
  flight_.Reset();
}

void MockSimSource::Tick(Clock::Duration sinceLastTick) {
  const double dt = std::chrono::duration<double>(sinceLastTick).count();
  const bool paused = paused_.load();
  const double rate = rate_.load();
  SimTelemetry sample;
  {
    std::lock_guard lock(mutex_);
    // At rate 128 a tick of 0.05 s moves the flight on by 6.4 s.
    if (!paused) flight_.Advance(dt * rate);
    sample = flight_.Telemetry(paused, rate);
  }
  if (pa_.load()) sample.LVars = PaLVars();
  // Raised after the mutex is released, so a handler may call Step or Jump without deadlocking.
  telemetryReceived_.Raise(sample);
}

}  // namespace aislewing::sim
