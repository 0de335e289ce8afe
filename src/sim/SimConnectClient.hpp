#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/Event.hpp"
#include "common/Log.hpp"
#include "sim/ISimConnectLibrary.hpp"
#include "sim/SimConnectRecords.hpp"

namespace aislewing::sim {

/// The bridge's own thin client over the simulator's library: one connection per instance, the
/// data definitions it made (to decode what the simulator sends), and the "SimConnect pump"
/// thread that reads the simulator's messages and raises them as typed events. A new connection
/// takes a new instance.
///
/// Threading: the calls may come from any thread; one lock spans each library call and its packet
/// id, so each packet id names its own call; the lock is never held while raising. The pump is
/// the only reader of messages and raises every event on its own thread; a handler may call the
/// client, also Close. The pump shares ownership of the connection, the event and the library,
/// so a pump that outlives Close's wait closes the connection itself.
class SimConnectClient {
 public:
  /// How long Close waits for the pump to end.
  static constexpr int CloseWaitMs = 2000;
  /// How long the pump waits for the event before looking for messages anyway.
  static constexpr int PumpWaitMs = 1000;

  /// `library` may be null for a client that only decodes messages (Dispatch).
  SimConnectClient(std::shared_ptr<ISimConnectLibrary> library,
                   std::shared_ptr<IWakeEvent> wakeEvent, Logger logger);
  /// Dispose.
  ~SimConnectClient();
  SimConnectClient(const SimConnectClient&) = delete;
  SimConnectClient& operator=(const SimConnectClient&) = delete;

  /// Opens the connection and starts the pump; true at once when already open; false (nothing
  /// started) when the simulator refuses. Throws SimConnectLoadError when the library cannot be
  /// loaded, std::runtime_error when one of its functions is missing.
  bool Open(const std::string& applicationName);
  bool IsOpen() const;

  /// Makes (or remakes) a data definition on the user aircraft and keeps it for decoding.
  void Define(std::uint32_t definitionId, const std::vector<Datum>& datums);
  /// `period` and `flags` are the library's numbers (simconnect::Period*, FlagChanged).
  void RequestData(std::uint32_t requestId, std::uint32_t definitionId, std::uint32_t period,
                   std::uint32_t flags, std::uint32_t interval = 0);
  void StopRequest(std::uint32_t requestId, std::uint32_t definitionId);
  void DefineFacility(std::uint32_t definitionId, const std::vector<std::string>& fields);
  void RequestFacility(std::uint32_t definitionId, std::uint32_t requestId,
                       const std::string& icao, const std::string& region);
  void Subscribe(std::uint32_t eventId, const std::string& name);
  void RequestSystemState(std::uint32_t requestId, const std::string& name);

  /// Stops the pump (waiting for it unless called on it) and closes the connection. Safe to call
  /// again.
  void Close();
  /// Close; the event goes with the last owner.
  void Dispose() { Close(); }

  /// Decodes one message and raises its event; false after the quit message. A message shorter
  /// than the fields its id reads is logged once per kind and dropped.
  bool Dispatch(std::span<const std::uint8_t> message);

  /// Throws std::runtime_error "SimConnect call failed (0x........): what" for a failing result.
  static void CheckResult(SimConnectResult result, const std::string& what);
  /// The values of one object-data message for a stored definition. A datum is read only when it
  /// fits whole; the rest keep the empty value. Throws std::invalid_argument for a datum type
  /// without a width.
  static std::vector<DatumValue> ParseData(std::span<const std::uint8_t> message,
                                           const std::vector<Datum>& definition);
  /// The bytes a datum takes in object data.
  static std::uint32_t DatumWidth(DataType type);

  Event<const OpenInfo&>& Opened();
  Event<>& Quit();
  Event<const SimConnectError&>& Error();
  /// Request id, definition id, values.
  Event<std::uint32_t, std::uint32_t, const std::vector<DatumValue>&>& Data();
  /// Event id, data.
  Event<std::uint32_t, std::uint32_t>& SystemEvent();
  /// Event id, file name.
  Event<std::uint32_t, const std::string&>& SystemEventFilename();
  /// Event id, frame rate, simulation speed.
  Event<std::uint32_t, float, float>& SystemEventFrame();
  /// Request id, integer, number, text.
  Event<std::uint32_t, std::uint32_t, float, const std::string&>& SystemState();
  Event<const FacilityItem&>& FacilityData();
  /// Request id.
  Event<std::uint32_t>& FacilityDataEnd();

 private:
  struct Shared;
  // The pump works on the shared state only, never on the instance its users may destroy.
  static void Pump(const std::shared_ptr<Shared>& shared);
  static bool DispatchMessage(Shared& shared, std::span<const std::uint8_t> message);

  std::shared_ptr<Shared> shared_;
};

}  // namespace aislewing::sim
