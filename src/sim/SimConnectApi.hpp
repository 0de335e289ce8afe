#pragma once

// The bridge's own declarations of the simulator library's C functions and of the message bytes
// the client reads. Written from what the client needs and relies on; every other detail of the
// library is its maker's.

#include <cstddef>
#include <cstdint>

extern "C" {

/// 0 means success; anything else is a failure code.
using SimConnectResult = std::int32_t;
/// One open connection; null when closed.
using SimConnectHandle = void*;
/// The wake event given to the library: on Linux the descriptor of an eventfd the library writes
/// to when messages are waiting.
using SimConnectEventHandle = std::intptr_t;

SimConnectResult SimConnect_Open(SimConnectHandle* handle, const char* name, void* window,
                                 std::uint32_t userEvent, SimConnectEventHandle eventHandle,
                                 std::uint32_t configIndex);
SimConnectResult SimConnect_Close(SimConnectHandle handle);
SimConnectResult SimConnect_AddToDataDefinition(SimConnectHandle handle, std::uint32_t definitionId,
                                                const char* datumName, const char* unitsName,
                                                std::int32_t datumType, float epsilon,
                                                std::uint32_t datumId);
SimConnectResult SimConnect_ClearDataDefinition(SimConnectHandle handle,
                                                std::uint32_t definitionId);
SimConnectResult SimConnect_RequestDataOnSimObject(SimConnectHandle handle,
                                                   std::uint32_t requestId,
                                                   std::uint32_t definitionId,
                                                   std::uint32_t objectId, std::uint32_t period,
                                                   std::uint32_t flags, std::uint32_t origin,
                                                   std::uint32_t interval, std::uint32_t limit);
SimConnectResult SimConnect_SubscribeToSystemEvent(SimConnectHandle handle, std::uint32_t eventId,
                                                   const char* eventName);
SimConnectResult SimConnect_RequestSystemState(SimConnectHandle handle, std::uint32_t requestId,
                                               const char* stateName);
/// The message stays readable until the next call on the same connection.
SimConnectResult SimConnect_GetNextDispatch(SimConnectHandle handle, const std::uint8_t** message,
                                            std::uint32_t* size);
SimConnectResult SimConnect_AddToFacilityDefinition(SimConnectHandle handle,
                                                    std::uint32_t definitionId,
                                                    const char* fieldName);
SimConnectResult SimConnect_RequestFacilityData(SimConnectHandle handle,
                                                std::uint32_t definitionId,
                                                std::uint32_t requestId, const char* icao,
                                                const char* region);
SimConnectResult SimConnect_GetLastSentPacketID(SimConnectHandle handle, std::uint32_t* packetId);

}  // extern "C"

namespace aislewing::sim::simconnect {

/// The library functions the client binds, in one fixed order.
enum class Function : std::size_t {
  Open,
  Close,
  AddToDataDefinition,
  ClearDataDefinition,
  RequestDataOnSimObject,
  SubscribeToSystemEvent,
  RequestSystemState,
  GetNextDispatch,
  AddToFacilityDefinition,
  RequestFacilityData,
  GetLastSentPacketID,
};
inline constexpr std::size_t FunctionCount = 11;

/// The exported name of each function, by Function.
inline constexpr const char* FunctionNames[FunctionCount] = {
    "SimConnect_Open",
    "SimConnect_Close",
    "SimConnect_AddToDataDefinition",
    "SimConnect_ClearDataDefinition",
    "SimConnect_RequestDataOnSimObject",
    "SimConnect_SubscribeToSystemEvent",
    "SimConnect_RequestSystemState",
    "SimConnect_GetNextDispatch",
    "SimConnect_AddToFacilityDefinition",
    "SimConnect_RequestFacilityData",
    "SimConnect_GetLastSentPacketID",
};

/// Message ids: the header's third 32-bit field.
enum MessageId : std::uint32_t {
  Exception = 1,
  Open = 2,
  Quit = 3,
  Event = 4,
  EventFilename = 6,
  EventFrame = 7,
  SimObjectData = 8,
  SimObjectDataByType = 9,
  SystemState = 15,
  FacilityData = 28,
  FacilityDataEnd = 29,
};

/// Every message starts with its size, a version and its id.
inline constexpr std::uint32_t HeaderSize = 12;

// Byte offsets of the fields the client reads (all little-endian).
inline constexpr std::uint32_t ExceptionCodeAt = 12, ExceptionSendIdAt = 16, ExceptionIndexAt = 20;
inline constexpr std::uint32_t OpenNameAt = 12, OpenNameWidth = 256, OpenAppVersionAt = 268,
                               OpenSimConnectVersionAt = 284;
inline constexpr std::uint32_t EventIdAt = 16, EventDataAt = 20;
inline constexpr std::uint32_t FilenameAt = 24, FilenameWidth = 260;
inline constexpr std::uint32_t FrameRateAt = 24, FrameSpeedAt = 28;
inline constexpr std::uint32_t DataRequestIdAt = 12, DataDefinitionIdAt = 20, DataAt = 40;
inline constexpr std::uint32_t StateRequestIdAt = 12, StateIntegerAt = 16, StateFloatAt = 20,
                               StateTextAt = 24, StateTextWidth = 260;
inline constexpr std::uint32_t FacilityRequestIdAt = 12, FacilityTypeAt = 24,
                               FacilityItemIndexAt = 32, FacilityListSizeAt = 36,
                               FacilityDataAt = 40;

/// The least size of each message kind: the end of the last fixed field it reads.
inline constexpr std::uint32_t MinimumSize(std::uint32_t id) {
  switch (id) {
    case Exception: return 24;
    case Open: return 300;
    case Quit: return HeaderSize;
    case Event: return 24;
    case EventFilename: return FilenameAt;
    case EventFrame: return 32;
    case SimObjectData:
    case SimObjectDataByType: return DataAt;
    case SystemState: return StateTextAt;
    case FacilityData: return FacilityDataAt;
    case FacilityDataEnd: return 16;
    default: return HeaderSize;
  }
}

// Request periods and flags.
inline constexpr std::uint32_t PeriodNever = 0, PeriodOnce = 1, PeriodVisualFrame = 2,
                               PeriodSimFrame = 3, PeriodSecond = 4;
inline constexpr std::uint32_t FlagChanged = 1;
/// "No datum id" for AddToDataDefinition.
inline constexpr std::uint32_t Unused = 0xFFFFFFFFu;

}  // namespace aislewing::sim::simconnect
