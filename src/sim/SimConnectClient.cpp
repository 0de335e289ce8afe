/*
 * Talks to the simulator through the SimConnect library: callers send definitions, requests and
 * subscriptions, while a pump thread fetches the messages, decodes them and raises events. Open
 * connects and starts the pump; Close stops it and ends the connection, which a quit message also
 * does. Both sides work on one Shared block, whose callMutex lets one library call run at a time.
 * Sends need an open connection and go through Checked, which remembers what a packet was for, so
 * that a later exception message can name it. The pump calls handlers without holding callMutex,
 * so they may use the client themselves.
 */
#include "sim/SimConnectClient.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/Text.hpp"

namespace aislewing::sim {

namespace sc = simconnect;

// Owned jointly by the client and its pump thread, so a pump detached by Close still has valid
// locks, events and library after the client is gone.
struct SimConnectClient::Shared {
  Shared(std::shared_ptr<ISimConnectLibrary> libraryIn, std::shared_ptr<IWakeEvent> wakeIn,
         Logger loggerIn)
      : library(std::move(libraryIn)), wake(std::move(wakeIn)), logger(std::move(loggerIn)) {}

  const std::shared_ptr<ISimConnectLibrary> library;
  const std::shared_ptr<IWakeEvent> wake;
  const Logger logger;

  /// Spans each library call and its packet id; never held while raising.
  std::mutex callMutex;
  // Changed only under callMutex; IsOpen reads it without the lock.
  std::atomic<SimConnectHandle> handle{nullptr};
  // Tells the pump to end. Close and a quit message set it, and Open clears it again.
  std::atomic<bool> stopping{false};
  /// Bound at open, so that the pump never has to bind.
  decltype(&SimConnect_GetNextDispatch) getNextDispatch = nullptr;

  std::mutex definitionsMutex;
  // The lists are immutable and shared: the pump copies the pointer under the lock and decodes
  // without it, even if Define replaces the entry meanwhile.
  std::map<std::uint32_t, std::shared_ptr<const std::vector<Datum>>> definitions;
  std::mutex contextsMutex;
  // What each sent packet was for, by packet id; exception messages refer to a packet by that id.
  std::map<std::uint32_t, std::string> sendContexts;

  std::mutex threadMutex;  ///< guards pumpThread, pumpDone
  // Close waits here with a time limit, which std::thread::join can't offer.
  std::condition_variable pumpEnded;
  std::thread pumpThread;
  bool pumpDone = true;

  std::mutex shortMutex;
  std::set<std::uint32_t> loggedShortKinds;  ///< message ids already logged as too short

  // The events live here rather than in the client, so that a pump outliving the client never
  // raises on a destroyed object.
  Event<const OpenInfo&> opened;
  Event<> quit;
  Event<const SimConnectError&> error;
  Event<std::uint32_t, std::uint32_t, const std::vector<DatumValue>&> data;
  Event<std::uint32_t, std::uint32_t> systemEvent;
  Event<std::uint32_t, const std::string&> systemEventFilename;
  Event<std::uint32_t, float, float> systemEventFrame;
  Event<std::uint32_t, std::uint32_t, float, const std::string&> systemState;
  Event<const FacilityItem&> facilityData;
  Event<std::uint32_t> facilityDataEnd;

  // Nothing checks that Fn fits the function: each call site must pair the enum value with the C
  // declaration of the same name.
  template <typename Fn>
  Fn Bind(sc::Function function) {
    return reinterpret_cast<Fn>(library->Bind(function));
  }

  /// Closes the connection once, whoever gets here first.
  void CloseHandle() {
    std::lock_guard lock(callMutex);
    // The exchange leaves null behind, so a second caller returns below and the library's close
    // runs once per connection. The lock makes it wait for a call still in progress.
    SimConnectHandle open = handle.exchange(nullptr);
    if (!open || !library) return;
    try {
      Bind<decltype(&SimConnect_Close)>(sc::Function::Close)(open);
    } catch (const std::exception& failure) {
      logger.Warn(failure, "Can't close the SimConnect connection");
    }
  }

  /// One checked library call: runs `call` with the open handle under the call lock, then stores
  /// `what` under the packet id the library gave it.
  template <typename Call>
  void Checked(const std::string& what, Call&& call) {
    // Held until the context is stored. No other thread's call can slip in before the packet id is
    // read, and the pump, which needs this lock to fetch, can't see an exception for this packet
    // before its context exists. The mutex isn't recursive, so `call` must not come back here.
    std::lock_guard lock(callMutex);
    SimConnectHandle open = handle.load();
    if (!open) throw std::runtime_error("SimConnect isn't open");
    CheckResult(call(open), what);
    std::uint32_t packetId = 0;
    const auto lastPacket =
        Bind<decltype(&SimConnect_GetLastSentPacketID)>(sc::Function::GetLastSentPacketID);
    // The call itself succeeded; without an id only the context for a later exception is lost.
    if (lastPacket(open, &packetId) != 0) return;
    std::lock_guard contextsLock(contextsMutex);
    sendContexts[packetId] = what;
  }

  // Keeps an exception from a handler away from the pump loop: it is logged with the event's name
  // and the pump goes on to the next message.
  template <typename Raise>
  void RaiseSafely(std::string_view eventName, Raise&& raise) {
    try {
      raise();
    } catch (const std::exception& failure) {
      logger.Error(failure, "A SimConnect {Event} handler failed", eventName);
    } catch (...) {
      logger.Error("A SimConnect {Event} handler failed with an unknown error", eventName);
    }
  }

  void LogShortOnce(std::uint32_t id, std::size_t size) {
    {
      std::lock_guard lock(shortMutex);
      // insert reports false for an id already in the set, so a kind that keeps arriving too short
      // is logged the first time only. The lock ends before the logging.
      if (!loggedShortKinds.insert(id).second) return;
    }
    logger.Warn("Dropped SimConnect message {Id} of {Size} bytes: shorter than its fields", id,
                size);
  }
};

namespace {

// Builds the value byte by byte, least significant first, so `at` needs no alignment: 10 27 00 00
// gives 0x2710, which is 10000. The span isn't bounds-checked; the caller must know that four
// bytes follow `at`.
std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::uint32_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The low half comes first, as in ReadU32; eight bytes must follow `at`.
std::uint64_t ReadU64(std::span<const std::uint8_t> bytes, std::uint32_t at) {
  return static_cast<std::uint64_t>(ReadU32(bytes, at)) |
         static_cast<std::uint64_t>(ReadU32(bytes, at + 4)) << 32;
}

float ReadF32(std::span<const std::uint8_t> bytes, std::uint32_t at) {
  const std::uint32_t bits = ReadU32(bytes, at);
  float value;
  // Copying the bits reinterprets them as a float without breaking the aliasing rules, as a
  // pointer cast would.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double ReadF64(std::span<const std::uint8_t> bytes, std::uint32_t at) {
  const std::uint64_t bits = ReadU64(bytes, at);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

/// The bytes from `at` up to the first zero byte, at most `width` and never past the message.
std::string ReadText(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  // A message may end exactly where its text would begin, since MinimumSize counts only the fixed
  // fields; that gives an empty text.
  if (at >= bytes.size()) return {};
  // A 40-byte message with a file name at 24 and a width of 260 stops at 40, not at 284, so at
  // most 16 bytes are read.
  const std::size_t end = std::min(bytes.size(), at + width);
  std::size_t stop = at;
  while (stop < end && bytes[stop] != 0) ++stop;
  return Text::SanitizeUtf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data() + at), stop - at));
}

// Reads four 32-bit fields in a row, 16 bytes. The second version in the open message starts at
// 284 and so ends at 300, the minimum size of that message.
std::string Version(std::span<const std::uint8_t> bytes, std::uint32_t at) {
  return fmt::format("{}.{}.{}.{}", ReadU32(bytes, at), ReadU32(bytes, at + 4),
                     ReadU32(bytes, at + 8), ReadU32(bytes, at + 12));
}

}  // namespace

SimConnectClient::SimConnectClient(std::shared_ptr<ISimConnectLibrary> library,
                                   std::shared_ptr<IWakeEvent> wakeEvent, Logger logger)
    : shared_(std::make_shared<Shared>(std::move(library), std::move(wakeEvent),
                                       std::move(logger))) {}

// Also works when a handler drops the last reference on the pump thread, because Close doesn't
// join its own thread.
SimConnectClient::~SimConnectClient() {
  Close();
}

// True when the connection is open, including when it already was, in which case no second pump
// starts; false when the library refuses. An exception from binding a function passes through to
// the caller.
bool SimConnectClient::Open(const std::string& applicationName) {
  Shared& shared = *shared_;
  {
    std::lock_guard lock(shared.callMutex);
    if (shared.handle.load()) return true;
    const auto open = shared.Bind<decltype(&SimConnect_Open)>(sc::Function::Open);
    // Bound before the connection exists, so that a missing function fails the open rather than
    // the pump.
    shared.getNextDispatch =
        shared.Bind<decltype(&SimConnect_GetNextDispatch)>(sc::Function::GetNextDispatch);
    SimConnectHandle handle = nullptr;
    // Success takes both a zero result and a handle. The library gets the wake event's handle
    // here, which is how it wakes the pump.
    if (open(&handle, applicationName.c_str(), nullptr, 0, shared.wake->Handle(), 0) != 0 ||
        !handle) {
      return false;
    }
    // An earlier Close or quit left this set, and a pump started with it set would end at once.
    shared.stopping.store(false);
    shared.handle.store(handle);
  }
  // Held until pumpThread is assigned, so that even a pump ending at once can't report itself done
  // before then. After a quit, Close must run before another Open: it takes the ended thread out
  // of pumpThread, and assigning over a joinable std::thread terminates the program.
  std::lock_guard threadLock(shared.threadMutex);
  shared.pumpDone = false;
  shared.pumpThread = std::thread([pumpShared = shared_] { Pump(pumpShared); });
  return true;
}

// A snapshot only: the pump may close the connection on a quit message right after this returns.
bool SimConnectClient::IsOpen() const {
  return shared_->handle.load() != nullptr;
}

// Sends the datums to the library and keeps the same list for ParseData, since data messages carry
// values without names or types. Throws when a call fails or the connection isn't open.
void SimConnectClient::Define(std::uint32_t definitionId, const std::vector<Datum>& datums) {
  Shared& shared = *shared_;
  bool defined;
  {
    std::lock_guard lock(shared.definitionsMutex);
    defined = shared.definitions.contains(definitionId);
  }
  // Adding to an existing definition extends it, so the old datums must go first or the new ones
  // would land behind them.
  if (defined) {
    const auto clear =
        shared.Bind<decltype(&SimConnect_ClearDataDefinition)>(sc::Function::ClearDataDefinition);
    shared.Checked(fmt::format("clear definition {}", definitionId),
                   [&](SimConnectHandle handle) { return clear(handle, definitionId); });
  }
  const auto add =
      shared.Bind<decltype(&SimConnect_AddToDataDefinition)>(sc::Function::AddToDataDefinition);
  // The order matters: values arrive in the order they were added, and ParseData walks the list
  // the same way.
  for (const Datum& datum : datums) {
    shared.Checked(
        fmt::format("definition {}: {} [{}]", definitionId, datum.Name, datum.Unit.value_or("")),
        [&](SimConnectHandle handle) {
          // A datum without a unit passes null, not an empty string. The type goes over as its
          // number, so the DataType values must be the library's own.
          return add(handle, definitionId, datum.Name.c_str(),
                     datum.Unit ? datum.Unit->c_str() : nullptr,
                     static_cast<std::int32_t>(datum.Type), datum.Epsilon, sc::Unused);
        });
  }
  // A new list rather than a change in place, because the pump may be decoding with the old one.
  // Until it is stored, data for a new definition id is dropped.
  auto stored = std::make_shared<const std::vector<Datum>>(datums);
  std::lock_guard lock(shared.definitionsMutex);
  shared.definitions[definitionId] = std::move(stored);
}

// Returns once the request is sent; the values arrive later through the Data event under the same
// request id. Object id, origin and limit are fixed at 0.
void SimConnectClient::RequestData(std::uint32_t requestId, std::uint32_t definitionId,
                                   std::uint32_t period, std::uint32_t flags,
                                   std::uint32_t interval) {
  const auto request = shared_->Bind<decltype(&SimConnect_RequestDataOnSimObject)>(
      sc::Function::RequestDataOnSimObject);
  shared_->Checked(fmt::format("request {} on definition {}", requestId, definitionId),
                   [&](SimConnectHandle handle) {
                     return request(handle, requestId, definitionId, 0, period, flags, 0,
                                    interval, 0);
                   });
}

// Sends the request again under the same id with the period "never", which ends the repeating one,
// so both ids must be those given to RequestData.
void SimConnectClient::StopRequest(std::uint32_t requestId, std::uint32_t definitionId) {
  const auto request = shared_->Bind<decltype(&SimConnect_RequestDataOnSimObject)>(
      sc::Function::RequestDataOnSimObject);
  shared_->Checked(fmt::format("stop request {}", requestId), [&](SimConnectHandle handle) {
    return request(handle, requestId, definitionId, 0, sc::PeriodNever, 0, 0, 0, 0);
  });
}

// Unlike Define, this neither clears an earlier definition nor keeps the fields: facility items
// are passed on as raw bytes, so whoever handles them must know the field order. If a field fails,
// those before it have already been added.
void SimConnectClient::DefineFacility(std::uint32_t definitionId,
                                      const std::vector<std::string>& fields) {
  const auto add = shared_->Bind<decltype(&SimConnect_AddToFacilityDefinition)>(
      sc::Function::AddToFacilityDefinition);
  for (const std::string& field : fields) {
    shared_->Checked(fmt::format("facility definition {}: {}", definitionId, field),
                     [&](SimConnectHandle handle) {
                       return add(handle, definitionId, field.c_str());
                     });
  }
}

// The items arrive as FacilityData events and the end as FacilityDataEnd, with this request id.
// The definition id comes first here, the reverse of RequestData; both are plain integers, so the
// compiler won't notice a swap.
void SimConnectClient::RequestFacility(std::uint32_t definitionId, std::uint32_t requestId,
                                       const std::string& icao, const std::string& region) {
  const auto request = shared_->Bind<decltype(&SimConnect_RequestFacilityData)>(
      sc::Function::RequestFacilityData);
  shared_->Checked(fmt::format("facility {} on definition {}", icao, definitionId),
                   [&](SimConnectHandle handle) {
                     return request(handle, definitionId, requestId, icao.c_str(),
                                    region.c_str());
                   });
}

// The caller picks the event id, which comes back with each occurrence. The message kind decides
// whether SystemEvent, SystemEventFilename or SystemEventFrame is raised.
void SimConnectClient::Subscribe(std::uint32_t eventId, const std::string& name) {
  const auto subscribe = shared_->Bind<decltype(&SimConnect_SubscribeToSystemEvent)>(
      sc::Function::SubscribeToSystemEvent);
  shared_->Checked("subscribe " + name, [&](SimConnectHandle handle) {
    return subscribe(handle, eventId, name.c_str());
  });
}

// The answer comes later, as a SystemState event with the same request id.
void SimConnectClient::RequestSystemState(std::uint32_t requestId, const std::string& name) {
  const auto request = shared_->Bind<decltype(&SimConnect_RequestSystemState)>(
      sc::Function::RequestSystemState);
  shared_->Checked("system state " + name, [&](SimConnectHandle handle) {
    return request(handle, requestId, name.c_str());
  });
}

// May be called repeatedly, without a prior Open, and from a handler on the pump thread. Waits at
// most CloseWaitMs for the pump to finish.
void SimConnectClient::Close() {
  Shared& shared = *shared_;
  // Set before the signal: a pump woken first could find the flag still clear and go back to
  // waiting.
  shared.stopping.store(true);
  if (shared.wake) shared.wake->Signal();
  std::thread pump;
  bool ended = true;
  {
    std::unique_lock lock(shared.threadMutex);
    // Moving the thread out under the lock gives it to one caller; a second Close finds nothing to
    // join and goes straight to CloseHandle.
    pump = std::move(shared.pumpThread);
    // The pump must not wait for itself: pumpDone is set only after the handler has returned, so
    // the whole wait would be wasted.
    if (pump.joinable() && pump.get_id() != std::this_thread::get_id()) {
      ended = shared.pumpEnded.wait_for(lock, std::chrono::milliseconds(CloseWaitMs),
                                        [&] { return shared.pumpDone; });
    }
  }
  if (pump.joinable()) {
    if (ended && pump.get_id() != std::this_thread::get_id()) {
      // pumpDone is already set, so this waits only for the thread's last few instructions.
      pump.join();
    } else {
      // Either the caller is the pump itself (a handler closing the client), which ends on its
      // own once the handler returns, or a pump stuck in a handler, which closes the connection
      // itself when it ends.
      pump.detach();
    }
  }
  // After a timeout the handle is left to the pump, which might be inside a library call with
  // callMutex held; closing here would then block beyond the time limit.
  if (ended) shared.CloseHandle();
}

// Decodes one message as the pump would, but on the caller's thread, where the handlers then run
// too.
bool SimConnectClient::Dispatch(std::span<const std::uint8_t> message) {
  return DispatchMessage(*shared_, message);
}

// Returns false only for a quit message, which ends the pump. Messages that are too short or of an
// unknown kind are dropped and count as handled.
bool SimConnectClient::DispatchMessage(Shared& shared, std::span<const std::uint8_t> message) {
  if (message.size() < sc::HeaderSize) {
    // The id can't be read from less than a header, so such messages share the log entry for 0.
    shared.LogShortOnce(0, message.size());
    return true;
  }
  const std::uint32_t id = ReadU32(message, 8);
  // This check covers the fixed fields read below, which aren't checked again. An event frame
  // reads its speed at 28, four bytes wide, hence its minimum of 32.
  if (message.size() < sc::MinimumSize(id)) {
    shared.LogShortOnce(id, message.size());
    return true;
  }
  switch (id) {
    case sc::Exception: {
      const std::uint32_t code = ReadU32(message, sc::ExceptionCodeAt);
      SimConnectError error{ExceptionName(code), ReadU32(message, sc::ExceptionSendIdAt),
                            ReadU32(message, sc::ExceptionIndexAt), std::nullopt};
      {
        std::lock_guard lock(shared.contextsMutex);
        // A send id without a stored context still raises the error, just with Context empty.
        if (auto found = shared.sendContexts.find(error.SendId);
            found != shared.sendContexts.end()) {
          error.Context = found->second;
        }
      }
      shared.RaiseSafely("Error", [&] { shared.error.Raise(error); });
      return true;
    }
    case sc::Open: {
      const OpenInfo info{ReadText(message, sc::OpenNameAt, sc::OpenNameWidth),
                          Version(message, sc::OpenAppVersionAt),
                          Version(message, sc::OpenSimConnectVersionAt)};
      shared.RaiseSafely("Opened", [&] { shared.opened.Raise(info); });
      return true;
    }
    case sc::Quit:
      // The connection is closed before the event is raised, so quit handlers already see IsOpen
      // as false, and a send from one throws.
      shared.stopping.store(true);
      shared.CloseHandle();
      shared.RaiseSafely("Quit", [&] { shared.quit.Raise(); });
      return false;
    case sc::Event: {
      const std::uint32_t eventId = ReadU32(message, sc::EventIdAt);
      const std::uint32_t data = ReadU32(message, sc::EventDataAt);
      shared.RaiseSafely("SystemEvent", [&] { shared.systemEvent.Raise(eventId, data); });
      return true;
    }
    case sc::EventFilename: {
      const std::uint32_t eventId = ReadU32(message, sc::EventIdAt);
      const std::string file = ReadText(message, sc::FilenameAt, sc::FilenameWidth);
      shared.RaiseSafely("SystemEventFilename",
                         [&] { shared.systemEventFilename.Raise(eventId, file); });
      return true;
    }
    case sc::EventFrame: {
      const std::uint32_t eventId = ReadU32(message, sc::EventIdAt);
      const float rate = ReadF32(message, sc::FrameRateAt);
      const float speed = ReadF32(message, sc::FrameSpeedAt);
      shared.RaiseSafely("SystemEventFrame",
                         [&] { shared.systemEventFrame.Raise(eventId, rate, speed); });
      return true;
    }
    case sc::SimObjectData:
    case sc::SimObjectDataByType: {
      const std::uint32_t requestId = ReadU32(message, sc::DataRequestIdAt);
      const std::uint32_t definitionId = ReadU32(message, sc::DataDefinitionIdAt);
      std::shared_ptr<const std::vector<Datum>> definition;
      {
        std::lock_guard lock(shared.definitionsMutex);
        if (auto found = shared.definitions.find(definitionId);
            found != shared.definitions.end()) {
          definition = found->second;
        }
      }
      // Without the list the bytes can't be told apart, so the message is dropped without a log
      // entry.
      if (!definition) return true;
      // Decoding happens inside the guard too, so an unsupported datum type is logged like a
      // failing Data handler.
      shared.RaiseSafely("Data", [&] {
        const auto values = ParseData(message, *definition);
        shared.data.Raise(requestId, definitionId, values);
      });
      return true;
    }
    case sc::SystemState: {
      const std::uint32_t requestId = ReadU32(message, sc::StateRequestIdAt);
      const std::uint32_t integer = ReadU32(message, sc::StateIntegerAt);
      const float number = ReadF32(message, sc::StateFloatAt);
      const std::string text = ReadText(message, sc::StateTextAt, sc::StateTextWidth);
      shared.RaiseSafely("SystemState",
                         [&] { shared.systemState.Raise(requestId, integer, number, text); });
      return true;
    }
    case sc::FacilityData: {
      FacilityItem item;
      item.RequestId = ReadU32(message, sc::FacilityRequestIdAt);
      item.Type = static_cast<FacilityDataType>(ReadU32(message, sc::FacilityTypeAt));
      item.ItemIndex = ReadU32(message, sc::FacilityItemIndexAt);
      item.ListSize = ReadU32(message, sc::FacilityListSizeAt);
      // A copy of its own, because the pump reuses its message buffer; handlers may keep the item.
      // A message of exactly 40 bytes gives an empty list.
      item.Data = std::make_shared<const std::vector<std::uint8_t>>(
          message.begin() + sc::FacilityDataAt, message.end());
      shared.RaiseSafely("FacilityData", [&] { shared.facilityData.Raise(item); });
      return true;
    }
    case sc::FacilityDataEnd: {
      const std::uint32_t requestId = ReadU32(message, 12);
      shared.RaiseSafely("FacilityDataEnd", [&] { shared.facilityDataEnd.Raise(requestId); });
      return true;
    }
    default:
      return true;
  }
}

void SimConnectClient::Pump(const std::shared_ptr<Shared>& shared) {
  // Linux allows 15 characters plus the terminating zero, and this name uses all 15; a longer one
  // would be rejected and the thread left unnamed.
  pthread_setname_np(pthread_self(), "SimConnect pump");
  std::vector<std::uint8_t> message;
  bool running = true;
  while (running && !shared->stopping.load()) {
    shared->wake->Wait(PumpWaitMs);
    // One wake may stand for several messages, so the queue is drained before waiting again. The
    // breaks below leave only this inner loop.
    while (running && !shared->stopping.load()) {
      {
        // Covers the copy as well as the fetch: a call from another thread on this connection
        // could invalidate the bytes.
        std::lock_guard lock(shared->callMutex);
        SimConnectHandle handle = shared->handle.load();
        if (!handle) break;
        const std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        if (shared->getNextDispatch(handle, &data, &size) != 0 || !data) break;
        // Copied, so that a handler closing the connection cannot pull the bytes from under the
        // decoder.
        message.assign(data, data + size);
      }
      try {
        // Runs after callMutex is released; a handler that sends something would otherwise
        // deadlock in Checked.
        running = DispatchMessage(*shared, message);
      } catch (const std::exception& failure) {
        shared->logger.Error(failure, "Can't decode SimConnect message");
      }
    }
  }
  // A pump that outlived Close's wait closes the connection itself.
  if (shared->stopping.load()) shared->CloseHandle();
  // Must stay the last step: once pumpDone is set, Close joins this thread and goes on to close
  // the handle.
  std::lock_guard lock(shared->threadMutex);
  shared->pumpDone = true;
  shared->pumpEnded.notify_all();
}

// The code is shown unsigned, so that -2147467259 appears as 0x80004005 instead of a negative
// number.
void SimConnectClient::CheckResult(SimConnectResult result, const std::string& what) {
  if (result == 0) return;
  throw std::runtime_error(fmt::format("SimConnect call failed (0x{:08X}): {}",
                                       static_cast<std::uint32_t>(result), what));
}

// Bytes a datum takes in a data message. ParseData adds these up to find the next value, so one
// wrong width would shift everything after it.
std::uint32_t SimConnectClient::DatumWidth(DataType type) {
  switch (type) {
    case DataType::Int32:
    case DataType::Float32: return 4;
    case DataType::Int64:
    case DataType::Float64: return 8;
    case DataType::String8: return 8;
    case DataType::String32: return 32;
    case DataType::String64: return 64;
    case DataType::String128: return 128;
    case DataType::String256: return 256;
    case DataType::String260: return 260;
    default:
      throw std::invalid_argument(fmt::format("Datum type {} isn't supported", ToString(type)));
  }
}

// Values follow each other from byte 40 without padding: an Int32, a Float64 and a String8 start
// at 40, 44 and 52 and end at 60. The 44 isn't a multiple of 8, which the bytewise readers allow.
std::vector<DatumValue> SimConnectClient::ParseData(std::span<const std::uint8_t> message,
                                                    const std::vector<Datum>& definition) {
  // Sized up front, so that values[i] belongs to definition[i] even when the message ends early.
  std::vector<DatumValue> values(definition.size());
  std::size_t at = sc::DataAt;
  for (std::size_t i = 0; i < definition.size(); ++i) {
    const DataType type = definition[i].Type;
    const std::uint32_t width = DatumWidth(type);
    // A value that doesn't fit ends the decoding, and it and the rest keep their defaults. In a
    // 48-byte message with the layout above, the Float64 would need 52, so only the Int32 is read.
    if (at + width > message.size()) break;
    const auto offset = static_cast<std::uint32_t>(at);
    DatumValue& value = values[i];
    switch (type) {
      case DataType::Int32:
        // The signed cast makes FF FF FF FF read as -1 rather than 4294967295.
        value.Number = static_cast<std::int32_t>(ReadU32(message, offset));
        break;
      case DataType::Int64:
        // A double holds integers exactly only up to 2^53; larger ones are rounded.
        value.Number = static_cast<double>(static_cast<std::int64_t>(ReadU64(message, offset)));
        break;
      case DataType::Float32: value.Number = ReadF32(message, offset); break;
      case DataType::Float64: value.Number = ReadF64(message, offset); break;
      default:
        value.Text = ReadText(message.first(at + width), at, width);
        // Marks the number as absent, so that a text isn't mistaken for a numeric 0.
        value.Number = std::numeric_limits<double>::quiet_NaN();
        break;
    }
    at += width;
  }
  return values;
}

// These accessors return references into Shared, so they must not be used after the client is
// destroyed. Handlers normally run on the pump thread, and a slow one holds up the messages behind
// it.
Event<const OpenInfo&>& SimConnectClient::Opened() { return shared_->opened; }
Event<>& SimConnectClient::Quit() { return shared_->quit; }
Event<const SimConnectError&>& SimConnectClient::Error() { return shared_->error; }
Event<std::uint32_t, std::uint32_t, const std::vector<DatumValue>&>& SimConnectClient::Data() {
  return shared_->data;
}
Event<std::uint32_t, std::uint32_t>& SimConnectClient::SystemEvent() {
  return shared_->systemEvent;
}
Event<std::uint32_t, const std::string&>& SimConnectClient::SystemEventFilename() {
  return shared_->systemEventFilename;
}
Event<std::uint32_t, float, float>& SimConnectClient::SystemEventFrame() {
  return shared_->systemEventFrame;
}
Event<std::uint32_t, std::uint32_t, float, const std::string&>& SimConnectClient::SystemState() {
  return shared_->systemState;
}
Event<const FacilityItem&>& SimConnectClient::FacilityData() { return shared_->facilityData; }
Event<std::uint32_t>& SimConnectClient::FacilityDataEnd() { return shared_->facilityDataEnd; }

}  // namespace aislewing::sim
