#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ClientLogBudget.hpp"
#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/JsonBind.hpp"
#include "common/Log.hpp"
#include "common/RepeatedWarning.hpp"
#include "hub/AssignRequest.hpp"
#include "hub/AssignResult.hpp"
#include "hub/BridgeInfo.hpp"
#include "hub/ClientEntry.hpp"
#include "hub/DelayScheduler.hpp"
#include "hub/Envelope.hpp"
#include "hub/SeatInfo.hpp"
#include "hub/SyncSpikeState.hpp"
#include "hub/WebSocket.hpp"
#include "ife/SafetyStatusBody.hpp"

namespace aislewing::hub {

namespace detail {
class Connection;
class SendingThreads;
}  // namespace detail
struct BootStatusBody;
struct HelloBody;
struct PingBody;

/// The one owner of every websocket of the bridge: seat screens ("/ws") and bridge windows
/// ("/ws/admin"). It keeps the open connections and the known seat devices, answers what seats
/// send ("hello", "ping", "safety-status", "boot-status"), assigns seats, carries the bridge
/// window's commands and broadcasts the publisher's messages.
///
/// Every connection sends through its own bounded queue with one send in flight; a message is
/// encoded once and the same bytes are queued for every receiver. A connection whose queue
/// overflows or whose send fails is dropped from the hub and aborted, so a slow seat never holds
/// up the others; a seat's queue holds at most one "seats" list, the latest.
///
/// Threading: every public member may be called from any thread. mutex_ (the hub lock) guards the
/// seat records and each connection's DeviceId and TakenSignature; it is held only for in-memory
/// work, never across a send, and events are raised after it is released. connectionsMutex_
/// guards the connection list, an immutable snapshot swapped on change. Each connection's queue
/// has its own lock. A large broadcast's sends run in slices on the caller and the hub's sending
/// threads (a dropped receiver's end steps may then run on one of those); the broadcast returns
/// once all are sent, so it must not be called with a lock held that those steps take. The
/// "seats" lists go out from the thread whose change made them, one publication at a time
/// (publishing_ under the hub lock). Made with Create, since socket callbacks hold the hub weakly.
class ClientHub : public std::enable_shared_from_this<ClientHub> {
 public:
  struct Options {
    /// Messages a connection may have waiting; one more drops the connection.
    std::size_t SendQueueLimit = 64;
    /// The largest message read from a socket; a longer one closes it with 1009.
    std::size_t MaxMessageBytes = 65536;
    /// Device records the hub keeps at most: any seat can say hello under ever new device ids.
    /// A new device past it replaces the disconnected device without a seat seen longest ago;
    /// when every record is connected or holds a seat, its hello is ignored.
    std::size_t MaxKnownDevices = 2000;
    /// Threads that share a broadcast's sends with its caller; none given: one fewer than the
    /// cores the process may run on, at most three.
    std::optional<std::size_t> SendHelpers;
    /// Receivers a sending thread takes at least, so that a small broadcast stays on its caller.
    std::size_t MinReceiversPerThread = 1024;
    /// Receivers in one slice of a broadcast shared by sending threads: slices are taken in turn
    /// by whichever thread is free, so a thread held up on its core delays one slice only.
    std::size_t ReceiversPerSlice = 64;
    /// The budget of the lines its sockets cause (a seat connected, disconnected, dropped, or
    /// sending what fails), by their client's address; none: a budget of the hub's own.
    std::shared_ptr<ClientLogBudget> LogBudget;
  };
  /// The ping delay hook: none for an answer at once.
  using PingDelayHook = std::function<std::optional<PingDelays>()>;

  static std::shared_ptr<ClientHub> Create(const Clock& clock,
                                           std::shared_ptr<DelayScheduler> scheduler = nullptr);
  static std::shared_ptr<ClientHub> Create(const Clock& clock,
                                           std::shared_ptr<DelayScheduler> scheduler,
                                           Options options);
  ~ClientHub();
  ClientHub(const ClientHub&) = delete;
  ClientHub& operator=(const ClientHub&) = delete;

  /// Frames `body` as one message of `type`: takes the next sequence number, reads the UTC clock
  /// and writes the envelope with the body straight inside it, with the strict escaping. Throws
  /// JsonWriteError (a NaN or infinite number) and then no message exists.
  template <typename T>
  std::shared_ptr<const std::string> Encode(std::string_view type, const T& body) {
    const std::int64_t seq = NextSequence();
    return EncodeEnvelope(Envelope{1, std::string(type), seq, clock_.UtcNow().ToUniversalTime(),
                                   contract::WireBody::Of(body)});
  }

  /// Serves a seat socket: registers it, sends `firstMessage` (its "snapshot") and reads its
  /// messages until it ends; then `onEnd` is called. Returns at once. `remote` is the peer's
  /// address as the log and the seat list show it, `address` the client's address as limits are
  /// shared out (api::ClientKey), which the socket's log lines are budgeted by.
  void RunSeatClient(std::shared_ptr<WebSocket> socket, std::string remote, std::string address,
                     std::shared_ptr<const std::string> firstMessage,
                     std::function<void()> onEnd = {});
  /// Serves a bridge-window socket: sends `firstMessage` ("admin-state"), then reads and drops
  /// what it sends until it ends. `address` as for RunSeatClient.
  void RunAdmin(std::shared_ptr<WebSocket> socket, std::string address,
                std::shared_ptr<const std::string> firstMessage, std::function<void()> onEnd = {});

  /// Queues `message` on every seat connection (or every bridge window).
  void Broadcast(const std::shared_ptr<const std::string>& message, bool toAdmins);

  /// The bridge window's new assignment for a device.
  AssignResult Assign(std::string_view deviceId, const AssignRequest& request);
  /// Sends "command" with `action` ("reload", "bench") to the device; false for an unknown one.
  bool Command(std::string_view deviceId, std::string_view action);
  /// Forgets the device, tells it "disconnect" and closes its socket; false for an unknown one.
  bool Disconnect(std::string_view deviceId);

  int SeatClientCount() const;
  int AdminClientCount() const;
  hub::BridgeInfo BridgeInfo() const;
  /// Every known device, by seat ignoring case, devices without a seat last.
  std::vector<ClientEntry> Entries() const;
  /// UTC now in milliseconds since 1970, with fractions.
  double UnixMsNow() const;
  DateTimeOffset StartedAt() const { return startedAt_; }

  /// Raised when the client list changed.
  Event<>& Changed() { return changed_; }
  /// Raised for every accepted safety-video report: (device id, stored report).
  Event<const std::string&, const ife::SafetyStatusBody&>& SeatStatus() { return seatStatus_; }
  /// Set once at start-up when the sync experiment is on.
  void SetPingDelay(PingDelayHook hook);

  /// Trimmed, upper-cased (invariant) and cut to 8 UTF-16 code units.
  static std::string NormalizeSeat(std::string_view seat);

 private:
  struct Key {};

 public:
  ClientHub(Key, const Clock& clock, std::shared_ptr<DelayScheduler> scheduler, Options options);

 private:
  using ConnectionPtr = std::shared_ptr<detail::Connection>;
  using ConnectionList = std::vector<ConnectionPtr>;

  struct SeatRecord {
    std::string DeviceId;
    SeatInfo Info;
    std::optional<std::string> UserAgent;
    std::string Remote;
    std::optional<ife::SafetyStatusBody> Safety;
    bool MediaUnlocked = false;
    bool Booting = false;
    bool Connected = false;
    /// Id of the connection the device is connected through; "" when not connected.
    std::string ConnectionId;
    DateTimeOffset ConnectedAt;
    DateTimeOffset LastSeen;
  };

  std::int64_t NextSequence() {
    // Wraps around instead of overflowing a signed counter.
    return static_cast<std::int64_t>(sequence_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  static std::shared_ptr<const std::string> EncodeEnvelope(const Envelope& envelope);

  void Run(std::shared_ptr<WebSocket> socket, std::string remote, std::string address, bool admin,
           std::shared_ptr<const std::string> firstMessage, std::function<void()> onEnd);
  /// Logs a line the connection caused, within its address's log budget.
  template <typename... Args>
  void LogOf(const ConnectionPtr& connection, LogLevel level, std::string_view messageTemplate,
             const Args&... args) const;
  void ReceiveLoop(const ConnectionPtr& connection);
  /// False when the connection has ended.
  bool OnReceived(const ConnectionPtr& connection, Received received);
  void EndConnection(const ConnectionPtr& connection);
  /// Sets `keep` false when the message ends the connection.
  void HandleSeatMessage(const ConnectionPtr& connection, std::string_view message, bool& keep);
  void HandleHello(const ConnectionPtr& connection, const HelloBody& hello);
  void HandlePing(const ConnectionPtr& connection, const PingBody& ping);
  void HandleSafetyStatus(const ConnectionPtr& connection, const ife::SafetyStatusBody& status);
  void HandleBootStatus(const ConnectionPtr& connection, const BootStatusBody& boot);
  std::shared_ptr<const std::string> EncodePong(std::int32_t id, double t0);
  void OnSeatDisconnected(const ConnectionPtr& connection);
  /// Sends "seats" to every seat whose list changed, one publication at a time: a change made
  /// while one is under way has it run once more when done.
  void PublishTaken();
  void PublishTakenOnce();
  void SendCommand(bool connected, const std::string& connectionId, const std::string& action,
                   const std::optional<SeatInfo>& seat);
  /// Queues on one connection; a refused message (overflow, failed earlier) drops it.
  /// `held` as for Connection::Send.
  void Send(const ConnectionPtr& connection, const std::shared_ptr<const std::string>& message,
            HeldSends* held = nullptr);
  /// As Send, with Connection::SendLatest.
  void SendLatest(const ConnectionPtr& connection,
                  const std::shared_ptr<const std::string>& message, HeldSends* held);
  /// Drops a connection that refused a message: its queue overflowed, or it failed before.
  void DropRefused(const ConnectionPtr& connection, bool overflowed);
  void Drop(const ConnectionPtr& connection);
  void AddConnection(const ConnectionPtr& connection);
  void RemoveConnection(const ConnectionPtr& connection);
  std::shared_ptr<const ConnectionList> Connections() const;
  ConnectionPtr FindConnection(const std::string& id) const;
  /// Whether another device of `clientType` holds `seat`; under mutex_.
  bool SeatHeldLocked(std::string_view seat, std::string_view clientType,
                      std::string_view deviceId) const;
  /// Makes room for one more device record; false when none can go. Under mutex_.
  bool MakeRoomForDeviceLocked();
  /// Marks the device disconnected when it is connected through `connectionId`, and forgets it
  /// when it holds no seat. Under mutex_.
  void ReleaseDeviceLocked(const std::string& deviceId, const std::string& connectionId);

  const Clock& clock_;
  const Options options_;
  const DateTimeOffset startedAt_;
  std::shared_ptr<DelayScheduler> scheduler_;
  Logger log_{"Aislewing.Bridge.Hub.ClientHub"};
  const std::shared_ptr<ClientLogBudget> logBudget_;
  RepeatedWarning devicesFull_{log_, clock_};
  std::atomic<std::uint64_t> sequence_{0};

  mutable std::mutex connectionsMutex_;
  std::shared_ptr<const ConnectionList> connections_;  ///< guarded by connectionsMutex_

  mutable std::mutex mutex_;                           ///< the hub lock
  std::unordered_map<std::string, SeatRecord> seats_;  ///< guarded by mutex_
  /// A publication of the taken seats is under way, and another is to follow it; guarded by
  /// mutex_.
  bool publishing_ = false;
  bool publishAgain_ = false;

  mutable std::mutex hookMutex_;
  PingDelayHook pingDelay_;  ///< guarded by hookMutex_

  Event<> changed_;
  Event<const std::string&, const ife::SafetyStatusBody&> seatStatus_;

  /// Shares a broadcast's sends; last, so that its threads end first.
  std::unique_ptr<detail::SendingThreads> sending_;
};

}  // namespace aislewing::hub
