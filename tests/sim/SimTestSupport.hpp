#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "common/Log.hpp"
#include "sim/ISimSource.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::sim::test {

using aislewing::test::ManualClock;

inline constexpr auto kTick = std::chrono::milliseconds(50);

/// Lets a source's run loop take exactly one tick of `span`: waits until it sleeps, moves the
/// clock, and waits until it sleeps again (so the tick's work is done).
inline void StepLoop(ManualClock& clock, ManualClock::Duration span = kTick) {
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(span);
  ASSERT_TRUE(clock.WaitForSleepers(1));
}

/// Keeps every sample a source or the hub raises.
class SampleLog {
 public:
  explicit SampleLog(Event<const SimTelemetry&>& event)
      : event_(event), token_(event.Subscribe([this](const SimTelemetry& sample) {
          std::lock_guard lock(mutex_);
          samples_.push_back(sample);
        })) {}
  ~SampleLog() { event_.Unsubscribe(token_); }

  std::vector<SimTelemetry> Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  SimTelemetry Last() const {
    std::lock_guard lock(mutex_);
    return samples_.back();
  }

 private:
  Event<const SimTelemetry&>& event_;
  Event<const SimTelemetry&>::Token token_;
  mutable std::mutex mutex_;
  std::vector<SimTelemetry> samples_;
};

/// A source that sends what the test hands it.
class FakeSource final : public ISimSource {
 public:
  explicit FakeSource(std::string name = "Fake source", SimSourceKind kind = SimSourceKind::Mock)
      : name_(std::move(name)), kind_(kind) {}

  std::string Name() const override { return name_; }
  SimSourceKind Kind() const override { return kind_; }
  SimConnection Connection() const override { return connection.load(); }
  std::optional<SimAircraft> Aircraft() const override { return aircraft; }
  Event<const SimTelemetry&>& TelemetryReceived() override { return telemetry_; }
  void Start() override { ++starts; }
  void Dispose() override { ++disposals; }

  void Send(const SimTelemetry& sample) { telemetry_.Raise(sample); }

  std::atomic<SimConnection> connection{SimConnection::Connected};
  std::optional<SimAircraft> aircraft;
  std::atomic<int> starts{0};
  std::atomic<int> disposals{0};

 private:
  std::string name_;
  SimSourceKind kind_;
  Event<const SimTelemetry&> telemetry_;
};

/// The JSON form of a sample: samples compare arrays by identity, so tests that check content
/// compare this instead.
inline std::string SampleJson(const SimTelemetry& sample) {
  return ToJson(sample);
}

}  // namespace aislewing::sim::test
