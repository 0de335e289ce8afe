#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "common/PublishedPtr.hpp"
#include "sim/ISimSource.hpp"
#include "sim/MockScenario.hpp"
#include "sim/TraceRecorder.hpp"

namespace aislewing::sim {

/// The single owner of the active simulator source: runs at most one source at a time, switches
/// between them, keeps the latest sample with its arrival time, derives the connection state,
/// re-raises every sample and records the stream into a trace file on request.
///
/// Threading: switches come from request threads and are serialised by `switchMutex_`; samples
/// arrive on the source's thread; `stateMutex_` guards only the latest sample and its arrival
/// time and is never held while calling out. The current source, the recorder and the scenario
/// are published pointers (PublishedPtr), read without the hub's locks. TelemetryReceived is raised
/// on the source's thread, Changed on the thread that ran the switch; neither under a lock.
class SimHub {
 public:
  using SourceFactory = std::function<std::shared_ptr<ISimSource>()>;
  /// The L-variables to watch for an aircraft (or none before any aircraft is known).
  using WatchedLVarsFunction = std::function<std::vector<std::string>(const SimAircraft*)>;
  /// The number of doors of an aircraft (or none).
  using DoorCountFunction = std::function<int(const SimAircraft*)>;
  /// Builds the SimConnect source from the two functions and the hub's logger.
  using MsfsSourceFactory =
      std::function<std::shared_ptr<ISimSource>(WatchedLVarsFunction, DoorCountFunction, Logger)>;

  /// A sample older than this makes a connected source stale.
  static constexpr std::int64_t StaleAfterTicks = 3 * DateTimeOffset::TicksPerSecond;

  /// `traceDir` is made absolute. Without an MSFS factory, switching to "msfs" fails.
  SimHub(std::filesystem::path traceDir, Clock& clock, Logger logger,
         MsfsSourceFactory msfsFactory = nullptr);
  ~SimHub();
  SimHub(const SimHub&) = delete;
  SimHub& operator=(const SimHub&) = delete;

  /// Switches to a mock flight of `scenario` (or of Scenario() when none is given), dated the
  /// scenario's date or today (UTC).
  void UseMock(std::shared_ptr<const MockScenario> scenario = nullptr);
  /// Switches to the SimConnect source.
  void UseMsfs(WatchedLVarsFunction watchedLVars, DoorCountFunction doorCount);
  /// Switches to a replay of the trace `fileName` in the trace folder. The recording stops, then
  /// the name is resolved and the file read outside the switch lock (file I/O never blocks
  /// other switches); then the old source goes, also when the read failed.
  void UseReplay(std::string fileName);
  /// The switch itself: stops recording, disposes the old source, then creates and starts the
  /// new one when a factory is given ("none" otherwise). Changed is raised afterwards, also when
  /// the new source could not be created; then the hub is left without a source and the error
  /// reaches the caller.
  void Switch(SourceFactory factory);

  /// The active source, or null.
  std::shared_ptr<ISimSource> Current() const { return current_.Load(); }
  /// The latest sample of the active source, or null.
  std::shared_ptr<const SimTelemetry> Latest() const;
  SimConnection Connection() const;

  /// Starts recording the active source; returns the new trace's file name. Throws
  /// std::runtime_error "No sim source to record" without a source, and the file-system error
  /// when the trace cannot be created.
  std::string StartRecording();
  /// Stops the running recording, if any.
  void StopRecording();
  std::shared_ptr<TraceRecorder> Recorder() const { return recorder_.Load(); }
  const std::filesystem::path& TraceDir() const { return traceDir_; }

  /// The scenario the mock flies when no other is given.
  std::shared_ptr<const MockScenario> Scenario() const { return scenario_.Load(); }
  void SetScenario(std::shared_ptr<const MockScenario> scenario) {
    scenario_.Store(std::move(scenario));
  }

  /// Stops recording and disposes the active source, once (application stop).
  void Dispose();

  Event<const SimTelemetry&>& TelemetryReceived() { return telemetryReceived_; }
  Event<>& Changed() { return changed_; }

 private:
  void OnSample(const SimTelemetry& sample);

  Clock& clock_;
  const Logger logger_;
  const std::filesystem::path traceDir_;
  const MsfsSourceFactory msfsFactory_;

  std::mutex switchMutex_;
  Event<const SimTelemetry&>::Token subscription_ = 0;  ///< guarded by switchMutex_

  mutable std::mutex stateMutex_;
  std::shared_ptr<const SimTelemetry> latest_;  ///< guarded by stateMutex_
  DateTimeOffset lastSampleTime_;               ///< guarded by stateMutex_

  PublishedPtr<ISimSource> current_;
  PublishedPtr<TraceRecorder> recorder_;
  PublishedPtr<const MockScenario> scenario_;
  std::atomic<bool> disposed_{false};

  Event<const SimTelemetry&> telemetryReceived_;
  Event<> changed_;
};

}  // namespace aislewing::sim
