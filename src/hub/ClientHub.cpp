#include "hub/ClientHub.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/NumberFormat.hpp"
#include "common/Text.hpp"
#include "hub/BootStatusBody.hpp"
#include "hub/CommandBody.hpp"
#include "hub/HelloBody.hpp"
#include "hub/InboundEnvelope.hpp"
#include "hub/PingBody.hpp"
#include "hub/PongBody.hpp"
#include "hub/ProtocolInfo.hpp"
#include "hub/SeatsBody.hpp"
#include "hub/WelcomeBody.hpp"
#include "hub/detail/Connection.hpp"
#include "hub/detail/SendingThreads.hpp"

namespace aislewing::hub {

namespace {

constexpr std::size_t MaxDeviceIdLength = 64;
constexpr std::size_t MaxUserAgentLength = 300;
constexpr std::size_t MaxSeatLength = 8;
constexpr std::size_t MaxModeLength = 20;
constexpr std::size_t MaxDetailLength = 200;
constexpr std::uint16_t CloseNormal = 1000;
constexpr std::uint16_t CloseTooBig = 1009;

std::string NewConnectionId() {
  thread_local std::mt19937_64 random(std::random_device{}());
  const std::uint64_t high = (random() & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  const std::uint64_t low = (random() & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

std::optional<std::string> Cut(const std::optional<std::string>& text, std::size_t maxUnits) {
  if (!text) return std::nullopt;
  return Text::TruncateUtf16(*text, maxUnits);
}

bool IsBlank(const std::optional<std::string>& text) {
  return !text || Text::IsNullOrWhiteSpace(*text);
}

/// Why reading an inbound body stops the handling.
enum class BodyRead : std::uint8_t { Ok, Ignore, EndConnection };

template <typename T>
BodyRead ReadBody(const JsonValue& body, bool endOnBadShape, std::optional<T>& out) {
  // A message without a body member cannot be handled at all; the connection ends, as it does for
  // a hello whose body has the wrong shape. Other unreadable bodies are dropped silently.
  if (body.IsUndefined()) return BodyRead::EndConnection;
  try {
    out = FromJsonValue<std::optional<T>>(body);
  } catch (const JsonError&) {
    return endOnBadShape ? BodyRead::EndConnection : BodyRead::Ignore;
  }
  return out ? BodyRead::Ok : BodyRead::Ignore;
}

}  // namespace

std::shared_ptr<ClientHub> ClientHub::Create(const Clock& clock,
                                             std::shared_ptr<DelayScheduler> scheduler) {
  return Create(clock, std::move(scheduler), Options{});
}

std::shared_ptr<ClientHub> ClientHub::Create(const Clock& clock,
                                             std::shared_ptr<DelayScheduler> scheduler,
                                             Options options) {
  return std::make_shared<ClientHub>(Key{}, clock, std::move(scheduler), options);
}

ClientHub::ClientHub(Key, const Clock& clock, std::shared_ptr<DelayScheduler> scheduler,
                     Options options)
    : clock_(clock),
      options_(options),
      startedAt_(clock.UtcNow().ToUniversalTime()),
      scheduler_(std::move(scheduler)),
      logBudget_(options.LogBudget ? options.LogBudget : std::make_shared<ClientLogBudget>(clock)),
      connections_(std::make_shared<const ConnectionList>()),
      sending_(std::make_unique<detail::SendingThreads>(options.SendHelpers.value_or(
          detail::SendingThreads::HelpersForCores(detail::SendingThreads::AllowedCores())))) {}

ClientHub::~ClientHub() {
  // Outstanding socket operations hold their connection; failing them lets both go.
  const auto list = connections_;
  for (const auto& connection : *list) connection->Abort();
}

std::shared_ptr<const std::string> ClientHub::EncodeEnvelope(const Envelope& envelope) {
  auto text = std::make_shared<std::string>();
  AppendJson(*text, envelope);
  return text;
}

std::string ClientHub::NormalizeSeat(std::string_view seat) {
  return Text::TruncateUtf16(Text::ToUpperInvariant(Text::Trim(seat)), MaxSeatLength);
}

void ClientHub::SetPingDelay(PingDelayHook hook) {
  std::lock_guard lock(hookMutex_);
  pingDelay_ = std::move(hook);
  if (pingDelay_ && !scheduler_) scheduler_ = std::make_shared<ThreadDelayScheduler>();
}

// --- connections -----------------------------------------------------------------------------

void ClientHub::RunSeatClient(std::shared_ptr<WebSocket> socket, std::string remote,
                              std::string address, std::shared_ptr<const std::string> firstMessage,
                              std::function<void()> onEnd) {
  Run(std::move(socket), std::move(remote), std::move(address), false, std::move(firstMessage),
      std::move(onEnd));
}

void ClientHub::RunAdmin(std::shared_ptr<WebSocket> socket, std::string address,
                         std::shared_ptr<const std::string> firstMessage,
                         std::function<void()> onEnd) {
  Run(std::move(socket), "local", std::move(address), true, std::move(firstMessage),
      std::move(onEnd));
}

template <typename... Args>
void ClientHub::LogOf(const ConnectionPtr& connection, LogLevel level,
                      std::string_view messageTemplate, const Args&... args) const {
  logBudget_->Log(connection->Address(), log_, level, messageTemplate, args...);
}

void ClientHub::Run(std::shared_ptr<WebSocket> socket, std::string remote, std::string address,
                    bool admin, std::shared_ptr<const std::string> firstMessage,
                    std::function<void()> onEnd) {
  auto connection = std::make_shared<detail::Connection>(
      NewConnectionId(), std::move(socket), std::move(remote), std::move(address), admin,
      options_.SendQueueLimit, std::move(onEnd));
  connection->SetOnFailure(
      [weakHub = weak_from_this(), weakConnection = std::weak_ptr(connection)] {
        auto hub = weakHub.lock();
        auto failed = weakConnection.lock();
        if (!hub || !failed) return;
        hub->LogOf(failed, LogLevel::Warning, "Dropped client {Id}: a send failed", failed->Id());
        hub->Drop(failed);
      });
  // The first message goes out before the connection joins the broadcasts, so that a broadcast
  // sent at once from another thread can't overtake it.
  if (firstMessage) Send(connection, firstMessage);
  AddConnection(connection);
  if (!admin) {
    LogOf(connection, LogLevel::Information, "Seat client {Id} connected from {Remote}",
          connection->Id(), connection->Remote());
  }
  ReceiveLoop(connection);
}

void ClientHub::ReceiveLoop(const ConnectionPtr& connection) {
  // A socket may complete a receive inside AsyncReceive; such results are handled here in a loop
  // rather than by recursion, so a burst of buffered messages cannot grow the stack.
  struct Step {
    std::mutex Mutex;
    bool Inside = true;
    std::optional<Received> Early;
  };
  while (true) {
    auto step = std::make_shared<Step>();
    connection->Socket().AsyncReceive(
        options_.MaxMessageBytes,
        [weakHub = weak_from_this(), connection, step](Received received) {
          {
            std::lock_guard lock(step->Mutex);
            if (step->Inside) {
              step->Early = std::move(received);
              return;
            }
          }
          auto hub = weakHub.lock();
          if (hub && hub->OnReceived(connection, std::move(received))) hub->ReceiveLoop(connection);
        });
    Received early;
    {
      std::lock_guard lock(step->Mutex);
      step->Inside = false;
      if (!step->Early) return;
      early = std::move(*step->Early);
    }
    if (!OnReceived(connection, std::move(early))) return;
  }
}

bool ClientHub::OnReceived(const ConnectionPtr& connection, Received received) {
  switch (received.Status) {
    case ReceiveStatus::Message: {
      if (connection->Admin()) return true;  // the bridge window's messages are read and dropped
      bool keep = true;
      try {
        HandleSeatMessage(connection, received.Text, keep);
      } catch (const std::exception& error) {
        // A message that cannot be handled ends this connection only.
        logBudget_->Log(connection->Address(), log_, LogLevel::Warning, error,
                        "Seat client {Id} message failed", connection->Id());
        keep = false;
      }
      if (keep) return true;
      connection->Abort();
      EndConnection(connection);
      return false;
    }
    case ReceiveStatus::PeerClosed:
      connection->Close(CloseNormal, "");
      break;
    case ReceiveStatus::TooBig:
      connection->Close(CloseTooBig, "");
      break;
    case ReceiveStatus::Failed:
      break;
  }
  EndConnection(connection);
  return false;
}

void ClientHub::EndConnection(const ConnectionPtr& connection) {
  if (!connection->MarkEnded()) return;
  RemoveConnection(connection);
  if (!connection->Admin()) {
    OnSeatDisconnected(connection);
    LogOf(connection, LogLevel::Information, "Seat client {Id} disconnected", connection->Id());
  }
  if (auto onEnd = connection->TakeOnEnd()) onEnd();
}

void ClientHub::Send(const ConnectionPtr& connection,
                     const std::shared_ptr<const std::string>& message, HeldSends* held) {
  // By reference down to the socket: a broadcast touches no reference count per seat unless the
  // message has to wait in a queue.
  const auto result = connection->Send(message, held);
  if (result != detail::Connection::SendResult::Queued) {
    DropRefused(connection, result == detail::Connection::SendResult::Overflow);
  }
}

void ClientHub::SendLatest(const ConnectionPtr& connection,
                           const std::shared_ptr<const std::string>& message, HeldSends* held) {
  const auto result = connection->SendLatest(message, held);
  if (result != detail::Connection::SendResult::Queued) {
    DropRefused(connection, result == detail::Connection::SendResult::Overflow);
  }
}

void ClientHub::DropRefused(const ConnectionPtr& connection, bool overflowed) {
  if (overflowed) {
    LogOf(connection, LogLevel::Warning, "Dropped client {Id}: its send queue overflowed",
          connection->Id());
  }
  Drop(connection);
}

void ClientHub::Drop(const ConnectionPtr& connection) {
  RemoveConnection(connection);
  // The abort fails the outstanding receive, so the connection's own end steps still run.
  connection->Abort();
}

void ClientHub::AddConnection(const ConnectionPtr& connection) {
  std::lock_guard lock(connectionsMutex_);
  auto next = std::make_shared<ConnectionList>(*connections_);
  next->push_back(connection);
  connections_ = std::move(next);
}

void ClientHub::RemoveConnection(const ConnectionPtr& connection) {
  std::lock_guard lock(connectionsMutex_);
  const auto found = std::find(connections_->begin(), connections_->end(), connection);
  if (found == connections_->end()) return;
  auto next = std::make_shared<ConnectionList>();
  next->reserve(connections_->size() - 1);
  for (const auto& item : *connections_) {
    if (item != connection) next->push_back(item);
  }
  connections_ = std::move(next);
}

std::shared_ptr<const ClientHub::ConnectionList> ClientHub::Connections() const {
  std::lock_guard lock(connectionsMutex_);
  return connections_;
}

ClientHub::ConnectionPtr ClientHub::FindConnection(const std::string& id) const {
  const auto list = Connections();
  for (const auto& connection : *list) {
    if (connection->Id() == id) return connection;
  }
  return nullptr;
}

void ClientHub::Broadcast(const std::shared_ptr<const std::string>& message, bool toAdmins) {
  // The snapshot is held for the whole broadcast: a dropped connection swaps in a new list.
  const auto list = Connections();
  const std::size_t count = list->size();
  const std::size_t threads = std::min(
      sending_->Threads(), count / std::max<std::size_t>(options_.MinReceiversPerThread, 1));
  const auto sendSlice = [&](std::size_t first, std::size_t last) {
    // The sockets may hold their sends back and make a slice's sends together; they go out
    // when the slice ends, while the snapshot still keeps their sockets alive.
    HeldSends held;
    // A send reads a chain of objects (connection, socket, the socket's wire) that a large
    // broadcast finds out of cache, and would wait on memory at every link. Each link is asked
    // for a receiver ahead of the one before it, so the chain is in cache by the send.
    for (std::size_t i = first; i < last; ++i) {
      if (i + 3 < last) (*list)[i + 3]->PrefetchState();
      if (i + 2 < last) (*list)[i + 2]->PrefetchSocket();
      if (i + 1 < last) (*list)[i + 1]->PrefetchSend();
      const ConnectionPtr& connection = (*list)[i];
      if (connection->Admin() == toAdmins) Send(connection, message, &held);
    }
  };
  if (threads <= 1) {
    sendSlice(0, count);
    return;
  }
  // Each receiver is in one slice, and the broadcast returns once every slice is sent: a
  // receiver's messages keep the order they were broadcast in.
  const std::size_t perSlice = std::max<std::size_t>(options_.ReceiversPerSlice, 1);
  const std::size_t slices = std::max(threads, (count + perSlice - 1) / perSlice);
  sending_->Run(slices, threads, [&](std::size_t slice) {
    sendSlice(count * slice / slices, count * (slice + 1) / slices);
  });
}

int ClientHub::SeatClientCount() const {
  const auto list = Connections();
  return static_cast<int>(
      std::count_if(list->begin(), list->end(), [](const auto& c) { return !c->Admin(); }));
}

int ClientHub::AdminClientCount() const {
  const auto list = Connections();
  return static_cast<int>(
      std::count_if(list->begin(), list->end(), [](const auto& c) { return c->Admin(); }));
}

// --- seat messages ---------------------------------------------------------------------------

void ClientHub::HandleSeatMessage(const ConnectionPtr& connection, std::string_view message,
                                  bool& keep) {
  std::optional<InboundEnvelope> envelope;
  try {
    envelope = FromJson<std::optional<InboundEnvelope>>(message);
  } catch (const JsonError&) {
    LogOf(connection, LogLevel::Warning, "Seat client {Id} sent invalid JSON", connection->Id());
    return;
  }
  if (!envelope || envelope->V != 1 || !envelope->Type) return;
  const std::string& type = *envelope->Type;
  const JsonValue& body = envelope->Body;

  // Reads the body as the handler's record and hands it over; a body that ends the connection
  // clears `keep`, one that is only ignored does nothing.
  const auto dispatch = [&]<typename Body>(
                            bool endOnBadShape,
                            void (ClientHub::*handle)(const ConnectionPtr&, const Body&)) {
    std::optional<Body> parsed;
    const auto read = ReadBody(body, endOnBadShape, parsed);
    if (read == BodyRead::EndConnection) keep = false;
    if (read == BodyRead::Ok) (this->*handle)(connection, *parsed);
  };
  if (type == "hello") {
    dispatch(true, &ClientHub::HandleHello);
  } else if (type == "ping") {
    dispatch(false, &ClientHub::HandlePing);
  } else if (type == "safety-status") {
    dispatch(false, &ClientHub::HandleSafetyStatus);
  } else if (type == "boot-status") {
    dispatch(false, &ClientHub::HandleBootStatus);
  }
}

bool ClientHub::SeatHeldLocked(std::string_view seat, std::string_view clientType,
                               std::string_view deviceId) const {
  return std::any_of(seats_.begin(), seats_.end(), [&](const auto& entry) {
    const SeatRecord& record = entry.second;
    return record.DeviceId != deviceId && record.Info.ClientType == clientType &&
           record.Info.Seat && Text::EqualsOrdinalIgnoreCase(*record.Info.Seat, seat);
  });
}

void ClientHub::HandleHello(const ConnectionPtr& connection, const HelloBody& hello) {
  if (IsBlank(hello.DeviceId) || Text::Utf16Length(*hello.DeviceId) > MaxDeviceIdLength) return;
  const std::string& deviceId = *hello.DeviceId;
  WelcomeBody welcome;
  bool full = false;     // the table was at its bound for this new device
  bool refused = false;  // ... and no record could go
  {
    std::lock_guard lock(mutex_);
    if (connection->DeviceId && *connection->DeviceId != deviceId) {
      // The connection now speaks for another device: the one it spoke for is no longer connected
      // through it, just as if the connection had ended (else one socket could hold any number
      // of "connected" records, and keep them after it closed).
      ReleaseDeviceLocked(*connection->DeviceId, connection->Id());
    }
    if (seats_.size() >= options_.MaxKnownDevices && !seats_.contains(deviceId)) {
      full = true;
      refused = !MakeRoomForDeviceLocked();
    }
    if (!refused) {
      const auto now = clock_.UtcNow().ToUniversalTime();
      auto [found, created] = seats_.try_emplace(deviceId);
      SeatRecord& record = found->second;
      if (created) {
        record.DeviceId = deviceId;
        record.ConnectedAt = now;
      } else if (!(record.Connected && record.ConnectionId == connection->Id())) {
        record.ConnectedAt = now;
      }
      record.Connected = true;
      record.ConnectionId = connection->Id();
      record.Remote = connection->Remote();
      record.UserAgent = Cut(hello.UserAgent, MaxUserAgentLength);
      record.LastSeen = now;
      record.MediaUnlocked = hello.MediaUnlocked;

      const std::string clientType = hello.ClientType == "portal" ? "portal" : "seatback";
      std::optional<std::string> seat;
      std::optional<std::string> taken;
      if (!IsBlank(hello.Seat)) {
        auto normalized = NormalizeSeat(*hello.Seat);
        if (SeatHeldLocked(normalized, clientType, deviceId)) {
          taken = std::move(normalized);
        } else {
          seat = std::move(normalized);
        }
      }
      const std::string language = IsBlank(hello.Language) ? "en" : *hello.Language;
      record.Info = SeatInfo{std::move(seat), hello.CabinClass, clientType, language};
      connection->DeviceId = deviceId;
      welcome = WelcomeBody{connection->Id(), record.Info, std::move(taken)};
    }
  }
  if (refused) {
    devicesFull_.Warn(
        "A hello from {Remote} was ignored: {Max} seat devices are known, every one "
        "connected or holding a seat",
        connection->Remote(), options_.MaxKnownDevices);
    return;
  }
  if (full) {
    devicesFull_.Warn(
        "{Max} seat devices are known: the disconnected device without a seat seen "
        "longest ago was forgotten for a new one",
        options_.MaxKnownDevices);
  }
  Send(connection, Encode("welcome", welcome));
  PublishTaken();
  changed_.Raise();
}

bool ClientHub::MakeRoomForDeviceLocked() {
  auto oldest = seats_.end();
  for (auto it = seats_.begin(); it != seats_.end(); ++it) {
    const SeatRecord& record = it->second;
    if (record.Connected || record.Info.Seat) continue;
    if (oldest == seats_.end() || record.LastSeen < oldest->second.LastSeen) oldest = it;
  }
  if (oldest == seats_.end()) return false;
  seats_.erase(oldest);
  return true;
}

double ClientHub::UnixMsNow() const {
  const auto ticks = clock_.UtcNow().UtcTicks() - DateTimeOffset::UnixEpochTicks;
  return static_cast<double>(ticks) / 10'000.0;
}

std::shared_ptr<const std::string> ClientHub::EncodePong(std::int32_t id, double t0) {
  // Rounded to whole microseconds, halves to even (the default rounding mode).
  const double at = std::nearbyint(UnixMsNow() * 1000.0) / 1000.0;
  return Encode("pong", PongBody{id, t0, at});
}

void ClientHub::HandlePing(const ConnectionPtr& connection, const PingBody& ping) {
  PingDelayHook hook;
  std::shared_ptr<DelayScheduler> scheduler;
  {
    std::lock_guard lock(hookMutex_);
    hook = pingDelay_;
    scheduler = scheduler_;
  }
  const auto delays = hook ? hook() : std::nullopt;
  if (!delays || !scheduler) {
    Send(connection, EncodePong(ping.Id, ping.T0));
    return;
  }
  // The pong is built after the first delay, so its clock reading includes it, and sent after
  // the second; meanwhile the seat's next messages are handled.
  scheduler->After(std::chrono::milliseconds(delays->FirstMs),
                   [weakHub = weak_from_this(), weakConnection = std::weak_ptr(connection), ping,
                    scheduler, second = delays->SecondMs] {
                     auto hub = weakHub.lock();
                     if (!hub || !weakConnection.lock()) return;
                     auto pong = hub->EncodePong(ping.Id, ping.T0);
                     scheduler->After(std::chrono::milliseconds(second),
                                      [weakHub, weakConnection, pong = std::move(pong)] {
                                        auto later = weakHub.lock();
                                        auto target = weakConnection.lock();
                                        if (later && target) later->Send(target, pong);
                                      });
                   });
}

void ClientHub::HandleSafetyStatus(const ConnectionPtr& connection,
                                   const ife::SafetyStatusBody& status) {
  // A report without a mode says nothing the programme can use; it is ignored.
  if (!status.Mode || Text::Utf16Length(*status.Mode) > MaxModeLength) return;
  ife::SafetyStatusBody stored = status;
  stored.Detail = Cut(status.Detail, MaxDetailLength);
  std::string deviceId;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (!connection->DeviceId) return;
    const auto found = seats_.find(*connection->DeviceId);
    if (found == seats_.end()) return;
    SeatRecord& record = found->second;
    const auto& previous = record.Safety;
    changed = !(previous && previous->Run == stored.Run && previous->Mode == stored.Mode &&
                previous->Detail == stored.Detail);
    record.Safety = stored;
    record.LastSeen = clock_.UtcNow().ToUniversalTime();
    deviceId = record.DeviceId;
  }
  seatStatus_.Raise(deviceId, stored);
  if (changed) changed_.Raise();
}

void ClientHub::HandleBootStatus(const ConnectionPtr& connection, const BootStatusBody& boot) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (!connection->DeviceId) return;
    const auto found = seats_.find(*connection->DeviceId);
    if (found == seats_.end()) return;
    changed = found->second.Booting != boot.Booting;
    found->second.Booting = boot.Booting;
    found->second.LastSeen = clock_.UtcNow().ToUniversalTime();
  }
  if (changed) changed_.Raise();
}

void ClientHub::ReleaseDeviceLocked(const std::string& deviceId, const std::string& connectionId) {
  const auto found = seats_.find(deviceId);
  if (found != seats_.end() && found->second.Connected &&
      found->second.ConnectionId == connectionId) {
    found->second.Connected = false;
    found->second.ConnectionId.clear();
    found->second.LastSeen = clock_.UtcNow().ToUniversalTime();
    if (!found->second.Info.Seat) seats_.erase(found);
  }
}

void ClientHub::OnSeatDisconnected(const ConnectionPtr& connection) {
  {
    std::lock_guard lock(mutex_);
    if (!connection->DeviceId) return;
    ReleaseDeviceLocked(*connection->DeviceId, connection->Id());
  }
  changed_.Raise();
}

void ClientHub::PublishTaken() {
  // One at a time, a storm of changes costs each seat one list per publication rather than one
  // per change, keeps one thread sending them while the others serve the rest, and a seat never
  // gets the lists of two publications in the other order.
  {
    std::lock_guard lock(mutex_);
    if (publishing_) {
      publishAgain_ = true;
      return;
    }
    publishing_ = true;
  }
  const auto again = [this] {
    std::lock_guard lock(mutex_);
    publishing_ = std::exchange(publishAgain_, false);
    return publishing_;
  };
  try {
    do {
      PublishTakenOnce();
    } while (again());
  } catch (...) {
    std::lock_guard lock(mutex_);
    publishing_ = publishAgain_ = false;
    throw;
  }
}

void ClientHub::PublishTakenOnce() {
  // Each receiver's list is every held seat but its own device's: list i leaves entry i out, the
  // last one none. The receivers without a seat thus share one list, encoded once for them all.
  struct List {
    std::shared_ptr<const std::string> Signature;
    std::shared_ptr<const std::string> Message;
  };
  std::vector<TakenSeat> taken;
  std::vector<List> lists;
  std::vector<std::pair<ConnectionPtr, std::size_t>> queued;
  const auto connections = Connections();
  {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<const std::string*, TakenSeat>> seats;
    for (const auto& [deviceId, record] : seats_) {
      if (record.Info.Seat) {
        seats.emplace_back(&deviceId, TakenSeat{*record.Info.Seat, record.Info.ClientType});
      }
    }
    std::stable_sort(seats.begin(), seats.end(), [](const auto& a, const auto& b) {
      const int bySeat = Text::CompareOrdinalIgnoreCase(a.second.Seat, b.second.Seat);
      if (bySeat != 0) return bySeat < 0;
      return Text::CompareOrdinal(a.second.ClientType, b.second.ClientType) < 0;
    });
    std::unordered_map<std::string_view, std::size_t> entryOf;
    for (auto& [deviceId, seat] : seats) {
      entryOf.emplace(*deviceId, taken.size());
      taken.push_back(std::move(seat));
    }
    lists.resize(taken.size() + 1);
    for (const auto& connection : *connections) {
      if (connection->Admin() || !connection->DeviceId) continue;
      const auto found = entryOf.find(*connection->DeviceId);
      const std::size_t left = found == entryOf.end() ? taken.size() : found->second;
      auto& signature = lists[left].Signature;
      if (!signature) {
        // The text form: "seat/clientType" of each entry, joined with ",".
        std::string text;
        for (std::size_t i = 0; i < taken.size(); ++i) {
          if (i == left) continue;
          if (!text.empty()) text += ',';
          text += taken[i].Seat;
          text += '/';
          text += taken[i].ClientType;
        }
        signature = std::make_shared<const std::string>(std::move(text));
      }
      if (connection->TakenSignature && *connection->TakenSignature == *signature) continue;
      // Stored before the send, so a failed send is not repeated for the same list.
      connection->TakenSignature = signature;
      queued.emplace_back(connection, left);
    }
  }
  // The receivers of one list one after the other, so that their sends go out together.
  std::stable_sort(queued.begin(), queued.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  HeldSends held;
  for (const auto& [connection, left] : queued) {
    auto& message = lists[left].Message;
    if (!message) {
      SeatsBody body;
      for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i != left) body.Taken.push_back(taken[i]);
      }
      message = Encode("seats", body);
    }
    SendLatest(connection, message, &held);
  }
}

// --- the bridge window's orders --------------------------------------------------------------

void ClientHub::SendCommand(bool connected, const std::string& connectionId,
                            const std::string& action, const std::optional<SeatInfo>& seat) {
  if (!connected) return;
  const auto connection = FindConnection(connectionId);
  if (!connection) return;
  Send(connection, Encode("command", CommandBody{action, seat}));
}

AssignResult ClientHub::Assign(std::string_view deviceId, const AssignRequest& request) {
  SeatInfo info;
  bool connected = false;
  std::string connectionId;
  {
    std::lock_guard lock(mutex_);
    const auto found = seats_.find(std::string(deviceId));
    if (found == seats_.end()) return AssignResult::UnknownDevice;
    SeatRecord& record = found->second;
    const std::optional<std::string> seat =
        request.Seat ? std::optional(NormalizeSeat(*request.Seat)) : record.Info.Seat;
    if (seat && SeatHeldLocked(*seat, record.Info.ClientType, record.DeviceId)) {
      return AssignResult::SeatTaken;
    }
    record.Info = SeatInfo{seat, request.CabinClass ? request.CabinClass : record.Info.CabinClass,
                           record.Info.ClientType,
                           request.Language ? *request.Language : record.Info.Language};
    info = record.Info;
    connected = record.Connected;
    connectionId = record.ConnectionId;
  }
  SendCommand(connected, connectionId, "assign", info);
  PublishTaken();
  changed_.Raise();
  return AssignResult::Done;
}

bool ClientHub::Command(std::string_view deviceId, std::string_view action) {
  bool connected = false;
  std::string connectionId;
  {
    std::lock_guard lock(mutex_);
    const auto found = seats_.find(std::string(deviceId));
    if (found == seats_.end()) return false;
    connected = found->second.Connected;
    connectionId = found->second.ConnectionId;
  }
  SendCommand(connected, connectionId, std::string(action), std::nullopt);
  return true;
}

bool ClientHub::Disconnect(std::string_view deviceId) {
  bool connected = false;
  std::string connectionId;
  {
    std::lock_guard lock(mutex_);
    const auto found = seats_.find(std::string(deviceId));
    if (found == seats_.end()) return false;
    connected = found->second.Connected;
    connectionId = found->second.ConnectionId;
    seats_.erase(found);
  }
  SendCommand(connected, connectionId, "disconnect", std::nullopt);
  if (connected) {
    // Queued behind the command, so the seat reads its order before the close.
    if (auto connection = FindConnection(connectionId)) {
      connection->Close(CloseNormal, "disconnected by the bridge");
    }
  }
  PublishTaken();
  changed_.Raise();
  return true;
}

// --- views -----------------------------------------------------------------------------------

hub::BridgeInfo ClientHub::BridgeInfo() const {
  const auto now = clock_.UtcNow();
  const double uptime = static_cast<double>(now.UtcTicks() - startedAt_.UtcTicks()) /
                        static_cast<double>(DateTimeOffset::TicksPerSecond);
  return hub::BridgeInfo{ProtocolInfo::BridgeVersion(), startedAt_, Round1(uptime),
                         SeatClientCount()};
}

std::vector<ClientEntry> ClientHub::Entries() const {
  std::vector<ClientEntry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.reserve(seats_.size());
    for (const auto& [deviceId, record] : seats_) {
      entries.push_back(ClientEntry{
          record.Connected ? record.ConnectionId : std::string(), deviceId, record.Info,
          record.UserAgent, record.Remote, record.Connected, record.ConnectedAt, record.LastSeen,
          record.MediaUnlocked, record.Safety, record.Connected && record.Booting});
    }
  }
  // A device without a seat sorts as "~", after letters and digits.
  std::stable_sort(entries.begin(), entries.end(), [](const ClientEntry& a, const ClientEntry& b) {
    return Text::CompareOrdinalIgnoreCase(a.Seat.Seat.value_or("~"), b.Seat.Seat.value_or("~")) < 0;
  });
  return entries;
}

}  // namespace aislewing::hub
