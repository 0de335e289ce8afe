#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "flight/AircraftProfile.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/CabinSignals.hpp"
#include "flight/CabinState.hpp"
#include "flight/FlightEvent.hpp"
#include "flight/FlightInfo.hpp"
#include "flight/FlightInfoCalculator.hpp"
#include "flight/FlightPhase.hpp"
#include "flight/FlightPhaseEngine.hpp"
#include "flight/FlightSnapshot.hpp"
#include "flight/FlightTrack.hpp"
#include "flight/LVarLog.hpp"
#include "flight/SimBriefClient.hpp"
#include "registry/TimeZoneData.hpp"
#include "sim/FlightPlan.hpp"
#include "sim/SimAircraft.hpp"
#include "sim/SimHub.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// The single owner of the current flight's state. Turns every sample of the simulator hub into
/// the flight's state (aircraft profile, cabin signals, L-variable log, phase, flight information,
/// flown track), holds the flight plan and imports it from SimBrief.
///
/// Threading: `mutex_` guards all flight state, including the engine, calculator, track, cabin
/// signals and L-variable log, which are not thread-safe themselves. The per-sample update runs on
/// the thread that delivered the sample, the source change on the thread that switched the source,
/// the package change on the package service's thread, reads and commands on request and
/// publisher threads, and the network part of SimBrief imports on worker threads owned by the
/// service. FlightEventRaised, Changed and CabinChanged are always raised after `mutex_` is
/// released, so their handlers may call back into the service (or take locks of their own that
/// other threads hold while asking this service) without deadlock. Settings, the hub's source and
/// the package data are read outside the lock.
class FlightService {
 public:
  /// Where the aircraft profiles and the time-zone data come from (the package service). Each
  /// member may be empty: no profiles, no time-zone data, no change notifications.
  struct PackageData {
    /// The aircraft profiles of the last package load, in match order.
    std::function<std::shared_ptr<const std::vector<AircraftProfile>>()> Profiles;
    std::function<std::shared_ptr<const registry::TimeZoneData>()> TimeZones;
    /// Raised after every package load; the service reads both functions again.
    Event<>* Changed = nullptr;
  };

  static constexpr std::string_view MissingIdentityMessage =
      "Set your SimBrief username or pilot ID first.";
  static constexpr std::string_view TimedOutMessage = "SimBrief didn't answer in time.";
  static constexpr std::string_view MockPlanStatus = "Mock flight plan";
  static constexpr std::string_view NoPlanStatus = "No flight plan";
  /// A settings file that can't be read is reported at most this often by the per-sample update.
  static constexpr std::chrono::seconds SettingsWarningInterval{60};

  /// Nothing runs until Start. The hub, client, store and clock must outlive the service; the
  /// hub's source should be disposed before the service goes away.
  FlightService(sim::SimHub& hub, const SimBriefClient& simBrief, BridgeSettingsStore& settings,
                PackageData packages, Clock& clock,
                Logger logger = Logger("Aislewing.Flight.FlightService"));
  /// Stops listening, abandons running imports and waits for their threads.
  ~FlightService();
  FlightService(const FlightService&) = delete;
  FlightService& operator=(const FlightService&) = delete;

  /// Takes the time-zone data and profiles, subscribes to the hub and the package data, and treats
  /// the current source as newly chosen. Once; later calls do nothing.
  void Start();

  FlightSnapshot Snapshot() const;
  /// The flown track: segments of [longitude, latitude] pairs.
  std::vector<FlightTrack::ExportSegment> Track() const;
  std::optional<sim::FlightPlan> Plan() const;
  /// The profile chosen for the loaded aircraft.
  std::optional<AircraftProfile> Profile() const;
  /// An announcement source is active now.
  bool PaActive() const;

  /// Sets the phase by hand (reason "forced"); nothing before the first sample.
  void ForcePhase(FlightPhase phase);
  /// Records a manual departure; false without a sample or when the departure is recorded.
  bool DepartNow();
  void MarkBoarding();
  /// Replaces the plan (none clears it) and its status text, then raises Changed.
  void SetPlan(std::optional<sim::FlightPlan> plan, std::string status);

  /// Imports the latest SimBrief plan of the settings' identity, blocking the calling thread for
  /// the whole exchange: none on success, else the message to show. `stop` abandons the request
  /// (reported as a time-out). When imports overlap, the newest request wins: an answer never
  /// replaces the plan or status of a request made after it, and Importing stays true until the
  /// newest request has ended. A settings file that can't be read is thrown, as are failures other
  /// than the expected ones (switching the mock flight).
  std::optional<std::string> ImportSimBrief(std::stop_token stop = {});
  /// ImportSimBrief without waiting: marks the import as running on the calling thread, then
  /// fetches on a worker thread of the service. Never throws; false when no import was started
  /// (no identity, settings unreadable, or the service is shutting down).
  bool StartImport();

  /// The ICAO aircraft type in a simulator ATC model text: the type of an "AC_MODEL_" key, else the
  /// trimmed text; none for empty or white space.
  static std::optional<std::string> TypeFromAtcModel(std::string_view atcModel);

  /// Every flight event of the phase engine, after the service has handled it.
  Event<const FlightEvent&>& FlightEventRaised() { return flightEventRaised_; }
  /// The plan, its status or the import state changed, the source changed, or packages changed.
  Event<>& Changed() { return changed_; }
  /// The shown cabin signs or active announcement sources changed, or the source changed.
  Event<>& CabinChanged() { return cabinChanged_; }

 private:
  struct ImportTicket {
    std::uint64_t Request = 0;
    std::string Identity;
  };
  struct Worker {
    std::jthread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  using ProfileList = std::vector<AircraftProfile>;

  void OnTelemetry(const sim::SimTelemetry& sample);
  void OnSourceChanged();
  void OnPackagesChanged();
  void OnEngineEvent(const FlightEvent& event);

  void ChooseProfileLocked(const std::optional<sim::SimAircraft>& aircraft);
  const AircraftProfile* ProfileLocked() const { return profile_ ? &*profile_ : nullptr; }
  std::vector<FlightEvent> TakeEventsLocked();
  void RaiseEvents(const std::vector<FlightEvent>& events);
  void WarnSettingsUnreadable(const std::exception& error);
  std::vector<std::string> WarningsLocked(const std::optional<sim::SimAircraft>& aircraft) const;
  std::optional<std::string> SignSourceLocked() const;

  /// Steps before the fetch: the identity, then importing marked and Changed raised. The message
  /// when there is no identity.
  std::variant<ImportTicket, std::string> BeginImport();
  /// The fetch and everything after it; ends the request in every case.
  std::optional<std::string> RunImport(const ImportTicket& ticket, std::stop_token stop);
  /// Applies a plan or failure status when no later request has been answered yet.
  bool ApplyAnswerLocked(std::uint64_t request);
  /// Clears Importing when `request` is the newest, then raises Changed.
  void EndImport(std::uint64_t request);
  /// The service is being destroyed; its imports end without a word.
  bool Stopping();
  void SwitchMockTo(const sim::FlightPlan& plan);

  sim::SimHub& hub_;
  const SimBriefClient& simBrief_;
  BridgeSettingsStore& settings_;
  const PackageData packages_;
  Clock& clock_;
  const Logger logger_;

  mutable std::mutex mutex_;
  bool started_ = false;                          ///< guarded by mutex_
  FlightPhaseEngine engine_;                      ///< guarded by mutex_
  FlightInfoCalculator calculator_;               ///< guarded by mutex_
  FlightTrack track_;                             ///< guarded by mutex_
  CabinSignals signals_;                          ///< guarded by mutex_
  LVarLog lvarLog_;                               ///< guarded by mutex_
  std::shared_ptr<const ProfileList> profiles_;   ///< guarded by mutex_
  std::optional<AircraftProfile> profile_;        ///< guarded by mutex_
  std::optional<std::string> lastAircraftTitle_;  ///< guarded by mutex_
  std::optional<std::string> lastAircraftPath_;   ///< guarded by mutex_
  std::optional<CabinState> cabin_;               ///< guarded by mutex_
  std::optional<sim::SimTelemetry> lastSample_;   ///< guarded by mutex_
  std::optional<FlightInfo> info_;                ///< guarded by mutex_
  std::optional<std::string> planStatus_;         ///< guarded by mutex_
  bool importing_ = false;                        ///< guarded by mutex_
  std::uint64_t lastImportRequest_ = 0;           ///< guarded by mutex_
  std::uint64_t lastAppliedRequest_ = 0;          ///< guarded by mutex_
  /// Events of the operation in progress, raised once it releases the lock.
  std::vector<FlightEvent> pendingEvents_;  ///< guarded by mutex_
  bool flightResetSeen_ = false;            ///< guarded by mutex_

  /// Monotonic milliseconds of the last settings warning, or min() for none yet.
  std::atomic<std::int64_t> lastSettingsWarningMs_{std::numeric_limits<std::int64_t>::min()};

  std::mutex workersMutex_;
  bool stopping_ = false;      ///< guarded by workersMutex_
  std::list<Worker> workers_;  ///< guarded by workersMutex_

  Event<const sim::SimTelemetry&>::Token telemetryToken_ = 0;
  Event<>::Token hubChangedToken_ = 0;
  Event<>::Token packagesChangedToken_ = 0;

  Event<const FlightEvent&> flightEventRaised_;
  Event<> changed_;
  Event<> cabinChanged_;
};

}  // namespace aislewing::flight
