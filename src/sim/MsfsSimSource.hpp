#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "common/PublishedPtr.hpp"
#include "sim/AircraftFileTracker.hpp"
#include "sim/ISimSource.hpp"
#include "sim/SimConnectClient.hpp"

namespace aislewing::sim {

/// The source of kind Msfs: keeps one SimConnect session with the running simulator open at a
/// time, turns what it reads into samples and the loaded aircraft, holds samples back while no
/// flight is loaded (menus, world map, hangar) and reconnects by itself after the simulator quits
/// or a session fails. It offers its open client to the airport layouts.
///
/// Threading: the run loop (a thread of its own) opens and ends sessions and runs the heartbeat
/// on the injected clock; the client's pump thread runs every handler. sessionMutex_ guards the
/// current client, the quit signal, the door and L-variable values; publishMutex_ guards
/// publishing, Latest, the last publish time and the new-flight mark; identityMutex_ guards Name,
/// Aircraft and the file tracker. Plain flags are atomics; the value arrays and the open client
/// are published pointers (PublishedPtr), the arrays swapped whole.
/// Locks are taken in that order and never held while raising.
class MsfsSimSource final : public ISimSource {
 public:
  /// The L-variables to read for an aircraft (or none before any aircraft is known).
  using WatchedLVarsFunction = std::function<std::vector<std::string>(const SimAircraft*)>;
  /// The number of door variables to read for an aircraft (or none).
  using DoorCountFunction = std::function<int(const SimAircraft*)>;
  /// A new client for each session.
  using ClientFactory = std::function<std::shared_ptr<SimConnectClient>()>;

  static constexpr Clock::Duration RetryDelay = std::chrono::seconds(5);
  static constexpr Clock::Duration HeartbeatPeriod = std::chrono::seconds(1);
  static constexpr const char* WaitingName = "MSFS 2024 (waiting for the sim)";
  static constexpr const char* LoadErrorText =
      "SimConnect.dll is missing or doesn't match this bridge";

  MsfsSimSource(WatchedLVarsFunction watchedLVars, DoorCountFunction doorCount, Logger logger,
                Clock& clock, ClientFactory clients);
  ~MsfsSimSource() override;
  MsfsSimSource(const MsfsSimSource&) = delete;
  MsfsSimSource& operator=(const MsfsSimSource&) = delete;

  std::string Name() const override;
  SimSourceKind Kind() const override { return SimSourceKind::Msfs; }
  SimConnection Connection() const override { return connection_.load(); }
  std::optional<SimAircraft> Aircraft() const override;
  Event<const SimTelemetry&>& TelemetryReceived() override { return telemetryReceived_; }
  void Start() override;
  void Dispose() override;

  /// None until a camera state was seen in this session; then whether a flight is loaded.
  std::optional<bool> FlightLoaded() const;
  /// The library could not be loaded; none otherwise.
  std::optional<std::string> LoadError() const;
  /// The client of the open session once the simulator answered; none otherwise.
  std::shared_ptr<SimConnectClient> Client() const { return client_.Load(); }
  /// Raised on the pump thread right after the connection became Connected.
  Event<const std::shared_ptr<SimConnectClient>&>& ClientOpened() { return clientOpened_; }
  /// Raised when a session has ended and its state is reset.
  Event<>& ClientClosed() { return clientClosed_; }

  /// The simulator's date and time from ZULU TIME (seconds), ZULU DAY OF YEAR and ZULU YEAR; a
  /// year outside 1900..2200 becomes `currentYear`.
  static DateTimeOffset SimClock(double seconds, double day, double year, int currentYear);
  /// Whether a camera state shows a flight: `previous` is kept for camera 14 under 2024.
  static bool IsFlightView(int camera, bool isMsfs2020, bool previous);
  /// Rounded to the nearest integer, ties to even; NaN gives 0, out of range the nearest limit.
  static int RoundToInt(double value);
  /// The display name of the simulator from its application name.
  static std::string DisplayName(const std::string& applicationName);

 private:
  void Run(std::stop_token stop);
  void Subscribe(const std::shared_ptr<SimConnectClient>& client,
                 const std::shared_ptr<std::stop_source>& quit);
  void Attach(SimConnectClient& client);
  /// Forgets `client` as the current session's (when it still is) and stops offering it.
  void Detach(const std::shared_ptr<SimConnectClient>& client);
  /// Detaches and disposes a client whose session never began or is ending.
  void Abandon(const std::shared_ptr<SimConnectClient>& client);
  /// A session's whole end: abandons its client, resets the session state, raises ClientClosed.
  void EndSession(const std::shared_ptr<SimConnectClient>& client);
  void ResetSession();
  void SetWaiting();

  void DefineWatched(SimConnectClient& client, const std::optional<SimAircraft>& aircraft);
  void OnOpened(const std::shared_ptr<SimConnectClient>& client, const OpenInfo& info);
  void OnData(SimConnectClient& client, std::uint32_t requestId,
              const std::vector<DatumValue>& values);
  void OnIdentity(const std::vector<DatumValue>& values);
  void OnAircraftFile(SimConnectClient& client, const std::string& path);
  bool UpdateFlightLoaded(double camera, double lat, double lon, double day, double year);
  void Publish(bool force);
  void Heartbeat();
  std::optional<SimTelemetry> BuildTelemetry();
  /// The value, or 0 when it is not finite (logged once per session).
  double Finite(double value);

  const WatchedLVarsFunction watchedLVars_;
  const DoorCountFunction doorCount_;
  const Logger logger_;
  Clock& clock_;
  const ClientFactory clients_;

  mutable std::mutex sessionMutex_;
  std::shared_ptr<SimConnectClient> currentClient_;  ///< guarded by sessionMutex_
  std::shared_ptr<std::stop_source> quitSignal_;     ///< guarded by sessionMutex_
  std::vector<double> doorValues_;                   ///< guarded by sessionMutex_
  std::vector<std::string> lVarNames_;               ///< guarded by sessionMutex_
  std::vector<double> lVarValues_;                   ///< guarded by sessionMutex_

  std::mutex publishMutex_;
  std::optional<SimTelemetry> latest_;             ///< guarded by publishMutex_
  std::optional<Clock::Duration> lastPublish_;     ///< guarded by publishMutex_
  bool newFlightPending_ = false;                  ///< guarded by publishMutex_

  mutable std::mutex identityMutex_;
  std::string name_ = "MSFS 2024";                 ///< guarded by identityMutex_
  std::string baseName_ = "MSFS 2024";             ///< guarded by identityMutex_
  std::optional<SimAircraft> aircraft_;            ///< guarded by identityMutex_
  AircraftFileTracker fileTracker_;                ///< guarded by identityMutex_
  std::optional<std::string> loadError_;           ///< guarded by identityMutex_

  PublishedPtr<const std::vector<double>> telemetryValues_;
  PublishedPtr<const std::vector<double>> aircraftStateValues_;
  /// Read without sessionMutex_; written only under it, together with currentClient_.
  PublishedPtr<SimConnectClient> client_;
  std::atomic<SimConnection> connection_{SimConnection::Connecting};
  std::atomic<int> lastCamera_{-1};
  std::atomic<int> lVarRequestCount_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> flightLoadedValue_{true};
  std::atomic<bool> flightView_{false};
  std::atomic<bool> atZeroPosition_{false};
  std::atomic<bool> clockSet_{true};
  std::atomic<bool> isMsfs2020_{false};
  std::atomic<bool> watchedDefined_{false};
  std::atomic<bool> nonFiniteLogged_{false};

  Event<const SimTelemetry&> telemetryReceived_;
  Event<const std::shared_ptr<SimConnectClient>&> clientOpened_;
  Event<> clientClosed_;

  std::mutex runMutex_;  ///< guards run_
  std::jthread run_;
};

}  // namespace aislewing::sim
