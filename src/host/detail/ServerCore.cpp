#include "host/detail/ServerCore.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <future>
#include <string_view>
#include <system_error>

#include "host/detail/BeastWebSocket.hpp"
#include "host/detail/HttpSession.hpp"
#include "host/detail/ShedChoice.hpp"

namespace aislewing::host::detail {

namespace {

/// How often the read time-outs are checked.
constexpr std::chrono::seconds SweepInterval(1);
/// How many connections must have closed since the most that were open before the allocator's
/// free memory is handed back to the system.
constexpr int TrimAfterClosing = 256;
/// How much free memory the allocator may keep between what is in use before it is handed back
/// all the same: bodies that grow and go under a flood leave it scattered there.
constexpr std::size_t TrimFreeBytes = 2 * 1024 * 1024;
/// How many connections go each time accepting fails for want of descriptors: as many as wait
/// to be accepted, within these bounds.
constexpr std::size_t MinShed = 16;
constexpr std::size_t MaxShed = 256;
/// The most connections taken in one turn of an accept.
constexpr std::size_t MaxAcceptBatch = 64;
/// How a websocket given up to make room for another address's is closed: "try again later",
/// which a seat does once the slots have room again.
constexpr std::uint16_t SeatSlotsFullStatus = 1013;
constexpr std::string_view SeatSlotsFullReason = "seat slots are full";
/// Descriptors kept for what is not a websocket: plain requests (the health probe, the bridge
/// window's page and API), files being served, the log and traces; a sixteenth of a larger limit.
constexpr rlim_t ReservedDescriptors = 64;
/// Descriptors kept free for the bridge's own files, beyond those open when the server starts,
/// which no connection takes.
constexpr rlim_t FileDescriptors = 32;

net::ip::address ToAsio(const api::IpAddress& address) {
  if (!address.IsV6) {
    net::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.Bytes.begin(), 4, bytes.begin());
    return net::ip::address_v4(bytes);
  }
  net::ip::address_v6::bytes_type bytes{};
  std::copy(address.Bytes.begin(), address.Bytes.end(), bytes.begin());
  return net::ip::address_v6(bytes);
}

/// The process's descriptor limit; none when unlimited.
std::optional<rlim_t> SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return std::min<rlim_t>(limit.rlim_cur, 1 << 30);
}

std::optional<std::size_t> MaxWebSockets(std::optional<rlim_t> limit) {
  if (!limit) return std::nullopt;
  // Under a large limit a sixteenth: the plain requests then keep room beyond the bridge's own
  // files, as connections of the local network come and go beside the websockets.
  const rlim_t reserved = std::max<rlim_t>(ReservedDescriptors, *limit / 16);
  return *limit > 2 * reserved ? *limit - reserved : *limit / 2;
}

/// How many descriptors the process has open.
rlim_t OpenDescriptors() {
  std::error_code ec;
  rlim_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  return open;
}

std::optional<int> MaxAcceptedConnections(std::optional<rlim_t> limit) {
  if (!limit || *limit <= 2 * ReservedDescriptors) return std::nullopt;
  const rlim_t kept = OpenDescriptors() + FileDescriptors;
  return static_cast<int>(*limit > kept + ReservedDescriptors ? *limit - kept
                                                              : *limit - ReservedDescriptors / 2);
}

/// How many connections wait in the listener's queue (0 when the system does not say).
std::size_t Queued(tcp::acceptor& acceptor) {
  // A listening socket's TCP_INFO counts the connections its accept queue holds.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

}  // namespace

api::IpAddress FromAsio(const net::ip::address& address) {
  api::IpAddress out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.Bytes.begin());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.Bytes.begin());
    out.IsV6 = true;
  }
  return out;
}

bool FromThisPc(const std::optional<api::IpAddress>& remote) {
  if (!remote) return false;
  static const auto loopback = *api::IpAddress::Parse("::1");
  const auto plain = remote->Unmapped();
  return plain == api::IpAddress::V4(127, 0, 0, 1) || plain == loopback;
}

// ---- Counts and lists

void LiveConnections::Enter() {
  std::lock_guard lock(mutex_);
  peak_ = std::max(peak_, ++live_);
}

void LiveConnections::Leave() {
  std::lock_guard lock(mutex_);
  if (--live_ == 0) changed_.notify_all();
}

int LiveConnections::Count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

int LiveConnections::WaitForNone(std::chrono::milliseconds budget) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, budget, [this] { return live_ == 0; });
  return live_;
}

bool LiveConnections::ClosedSincePeak(int closed) {
  std::lock_guard lock(mutex_);
  if (peak_ - live_ < closed) return false;
  peak_ = live_;
  return true;
}

void SessionList::Add(const std::shared_ptr<HttpSession>& session) {
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= 2 * kept_) {
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
    kept_ = std::max<std::size_t>(sessions_.size(), 64);
  }
  sessions_.push_back(session);
}

std::vector<std::shared_ptr<HttpSession>> SessionList::Alive() {
  std::vector<std::shared_ptr<HttpSession>> alive;
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&alive](const auto& weak) {
    auto session = weak.lock();
    if (!session) return true;
    alive.push_back(std::move(session));
    return false;
  });
  kept_ = std::max<std::size_t>(sessions_.size(), 64);
  return alive;
}

// ---- Start and stop

ServerCore::ServerCore(std::shared_ptr<const RequestPipeline> pipeline, HttpServerOptions options,
                       Logger log)
    : Pipeline(std::move(pipeline)),
      Options(std::move(options)),
      Log(std::move(log)),
      Time(Options.Time != nullptr ? *Options.Time : SystemClock::Instance()),
      LanBodies(Options.BodyMemoryBytes),
      OwnBodies(Options.OwnBodyMemoryBytes),
      seats_(std::in_place, std::nullopt),
      workers_(std::max<std::size_t>(1, Options.WorkerThreads)) {}

void ServerCore::Bind() {
  for (const auto& endpoint : HttpServer::ParseUrls(Options.Urls, Options.Port)) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    const tcp::endpoint where(ToAsio(endpoint.Address), endpoint.Port);
    acceptor->open(where.protocol());
    acceptor->set_option(net::socket_base::reuse_address(true));
    if (endpoint.Address.IsV6) {
      // An IPv6 wildcard also takes IPv4 peers, which then appear in their ::ffff: form.
      boost::system::error_code ignored;
      acceptor->set_option(net::ip::v6_only(false), ignored);
    }
    try {
      acceptor->bind(where);
    } catch (const boost::system::system_error& error) {
      throw std::system_error(error.code(), "Failed to bind to address http://" +
                                                endpoint.Address.ToString() + ":" +
                                                std::to_string(endpoint.Port));
    }
    acceptor->listen(net::socket_base::max_listen_connections);
    // Accepts that find the queue empty return at once (AcceptWaiting).
    acceptor->non_blocking(true);
    bound_.push_back(
        {FromAsio(acceptor->local_endpoint().address()), acceptor->local_endpoint().port()});
    acceptors_.push_back(std::move(acceptor));
    acceptPauses_.push_back(std::make_unique<net::steady_timer>(io_));
  }
}

void ServerCore::Start() {
  if (started_) return;
  // A bind that fails leaves the server as it was before Start: nothing runs, so there is
  // nothing for Stop (or the destructor) to wait for.
  try {
    Bind();
  } catch (...) {
    acceptors_.clear();
    acceptPauses_.clear();
    bound_.clear();
    throw;
  }
  started_ = true;
  const auto limit = SoftDescriptorLimit();
  maxWebSockets_ = MaxWebSockets(limit);
  maxAccepted_ = MaxAcceptedConnections(limit);
  seats_.emplace(maxWebSockets_);
  work_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    Accept(*acceptors_[i], *acceptPauses_[i], std::chrono::milliseconds(0));
  }
  const std::size_t threads = std::max<std::size_t>(1, Options.IoThreads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
  watchdog_ = std::jthread([this](std::stop_token stop) { RunWatchdog(stop); });
}

void ServerCore::Stop(std::chrono::milliseconds budget) {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stop_.request_stop();
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
  // No new connections from here on: the acceptors close on their own threads before anything
  // else is torn down.
  std::promise<void> closed;
  net::post(io_, [this, &closed] {
    for (auto& acceptor : acceptors_) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    closed.set_value();
  });
  closed.get_future().wait_for(budget);
  for (const auto& session : sessions_.Alive()) session->Cancel();
  std::vector<std::weak_ptr<BeastWebSocket>> sockets;
  {
    std::lock_guard lock(seatsMutex_);
    sockets = seats_->All();
  }
  for (const auto& weak : sockets) {
    if (auto socket = weak.lock()) socket->Abort();
  }
  if (const int open = Live.WaitForNone(budget); open > 0) {
    Log.Warn("{Count} connections were still open when the server stopped", open);
  }
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  workers_.stop();
  workers_.join();
}

// ---- Accepting

void ServerCore::Accept(tcp::acceptor& acceptor, net::steady_timer& pause,
                        std::chrono::milliseconds backoff) {
  if (Full()) return AcceptLater(acceptor, pause, backoff, {});
  acceptor.async_accept(net::make_strand(io_), [this, &acceptor, &pause, backoff](
                                                   beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || stop_.stop_requested()) return;
    // A failure after a success backs off from the start again.
    auto failures = backoff;
    if (!ec) {
      Serve(std::move(socket));
      ec = AcceptWaiting(acceptor);
      if (!ec) return Accept(acceptor, pause, std::chrono::milliseconds(0));
      failures = std::chrono::milliseconds(0);
    }
    AcceptLater(acceptor, pause, failures, ec);
  });
}

void ServerCore::AcceptLater(tcp::acceptor& acceptor, net::steady_timer& pause,
                             std::chrono::milliseconds failures, beast::error_code ec) {
  if (ec) {
    acceptFailed_.Warn("Accepting a connection failed: {Error}", ec.message());
  } else {
    connectionsFull_.Warn(
        "Accepting waits: {Count} connections are open, the most this process's descriptor "
        "limit leaves room for beside its files",
        *maxAccepted_);
  }
  if (!ec || ec == net::error::no_descriptors || ec.value() == ENFILE) {
    ShedConnections(std::clamp(Queued(acceptor), MinShed, MaxShed));
  }
  const auto wait =
      std::clamp(failures * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  pause.expires_after(wait);
  pause.async_wait([this, &acceptor, &pause, wait](beast::error_code waitError) {
    if (waitError || stop_.stop_requested()) return;
    Accept(acceptor, pause, wait);
  });
}

bool ServerCore::Full() const {
  return maxAccepted_ && Live.Count() >= *maxAccepted_;
}

void ServerCore::Serve(tcp::socket&& socket) {
  auto session = std::make_shared<HttpSession>(std::move(socket), *this);
  sessions_.Add(session);
  session->Start();
}

beast::error_code ServerCore::AcceptWaiting(tcp::acceptor& acceptor) {
  for (std::size_t taken = 0; taken < MaxAcceptBatch && !Full(); ++taken) {
    tcp::socket socket(net::make_strand(io_));
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return ec;
    Serve(std::move(socket));
  }
  return {};
}

void ServerCore::ShedConnections(std::size_t count) {
  std::vector<std::shared_ptr<HttpSession>> sessions;
  std::vector<ShedChoice::Connection> connections;
  for (auto& session : sessions_.Alive()) {
    if (const auto activity = session->Activity()) {
      connections.push_back(*activity);
      sessions.push_back(std::move(session));
    }
  }
  // Websockets only count toward their address (never chosen), so they come after the sessions
  // as one count per address, whose keys outlive the choice.
  std::vector<std::pair<std::string, std::size_t>> sockets;
  {
    std::lock_guard lock(seatsMutex_);
    sockets = seats_->Counts();
  }
  for (const auto& [clientKey, held] : sockets) {
    ShedChoice::Connection socket{clientKey, ShedChoice::Task::WebSocket};
    socket.Own = FromThisPc(api::IpAddress::Parse(clientKey));
    connections.insert(connections.end(), held, socket);
  }
  for (const std::size_t i : ShedChoice::Choose(connections, Time.Monotonic(), count)) {
    sessions[i]->Shed(connections[i].What);
  }
}

// ---- Websockets

std::optional<SeatId> ServerCore::TakeSeat(
    const std::string& clientKey, bool exempt,
    const std::function<std::weak_ptr<BeastWebSocket>(SeatId)>& open) {
  std::optional<SeatSlots<std::weak_ptr<BeastWebSocket>>::Taken> taken;
  {
    std::lock_guard lock(seatsMutex_);
    taken = seats_->Take(clientKey, exempt, open);
  }
  if (!taken) {
    webSocketsFull_.Warn(
        "A websocket was refused: the {Count} websockets this process's descriptor limit leaves "
        "room for are open, and its address holds its share of them",
        maxWebSockets_.value_or(0));
    return std::nullopt;
  }
  if (taken->GivenUp) {
    seatsShared_.Warn(
        "Seat slots are full: a websocket of {Address}, which holds more than its share, was "
        "closed to make room for another address's",
        taken->GivenUp->second);
    // Closed now, not after a closing handshake: a client that never answers its close would
    // keep the descriptor the newcomer needs.
    if (auto givenUp = taken->GivenUp->first.lock()) {
      givenUp->Dismiss(SeatSlotsFullStatus, std::string(SeatSlotsFullReason));
    }
  }
  return taken->Mine;
}

void ServerCore::ReleaseSeat(const std::string& clientKey, SeatId id) {
  std::lock_guard lock(seatsMutex_);
  seats_->Release(clientKey, id);
}

// ---- Watchdog

void ServerCore::RunWatchdog(std::stop_token stop) {
  while (Time.SleepFor(SweepInterval, stop)) {
    const auto now = Time.Monotonic();
    for (const auto& session : sessions_.Alive()) {
      if (session->Due(now)) session->Expire();
      if (session->WaitsForRoom()) session->CheckDeparted();
    }
    // Memory freed by many closed connections, or by bodies that grew and went, stays with the
    // allocator, scattered between what is still in use, until it is trimmed.
    if (Live.ClosedSincePeak(TrimAfterClosing) || ::mallinfo2().fordblks > TrimFreeBytes) {
      ::malloc_trim(0);
    }
  }
}

}  // namespace aislewing::host::detail
