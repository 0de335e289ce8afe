#include "host/HttpServer.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/Text.hpp"
#include "host/detail/HttpSession.hpp"
#include "host/detail/ServerCore.hpp"
#include "host/detail/ShedChoice.hpp"

namespace aislewing::host {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::ostream& operator<<(std::ostream& os, const ListenEndpoint& endpoint) {
  return os << "ListenEndpoint { Address = " << endpoint.Address << ", Port = " << endpoint.Port
            << " }";
}

namespace {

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

}  // namespace

namespace detail {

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

void ServerCore::Track(const std::shared_ptr<HttpSession>& session) {
  std::lock_guard lock(TrackMutex);
  // Pruned whenever the list has doubled, so that a burst of connections costs no scan per accept.
  if (Sessions.size() >= 2 * SessionsKept) {
    std::erase_if(Sessions, [](const auto& weak) { return weak.expired(); });
    SessionsKept = std::max<std::size_t>(Sessions.size(), 64);
  }
  Sessions.push_back(session);
}

std::vector<std::shared_ptr<HttpSession>> ServerCore::LiveSessions() {
  std::vector<std::shared_ptr<HttpSession>> live;
  std::lock_guard lock(TrackMutex);
  std::erase_if(Sessions, [&live](const auto& weak) {
    auto session = weak.lock();
    if (!session) return true;
    live.push_back(std::move(session));
    return false;
  });
  SessionsKept = std::max<std::size_t>(Sessions.size(), 64);
  return live;
}

void ServerCore::Accept(tcp::acceptor& acceptor, net::steady_timer& pause,
                        std::chrono::milliseconds backoff) {
  if (Full()) return AcceptLater(acceptor, pause, backoff, {});
  acceptor.async_accept(net::make_strand(Io), [this, &acceptor, &pause, backoff](
                                                  beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || Stop.stop_requested()) return;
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
    AcceptFailed.Warn("Accepting a connection failed: {Error}", ec.message());
  } else {
    ConnectionsFull.Warn(
        "Accepting waits: {Count} connections are open, the most this process's descriptor "
        "limit leaves room for beside its files",
        *MaxAccepted);
  }
  if (!ec || ec == net::error::no_descriptors || ec.value() == ENFILE) {
    ShedConnections(std::clamp(Queued(acceptor), MinShed, MaxShed));
  }
  const auto wait =
      std::clamp(failures * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  pause.expires_after(wait);
  pause.async_wait([this, &acceptor, &pause, wait](beast::error_code waitError) {
    if (waitError || Stop.stop_requested()) return;
    Accept(acceptor, pause, wait);
  });
}

bool ServerCore::Full() {
  if (!MaxAccepted) return false;
  std::lock_guard lock(LiveMutex);
  return Live >= *MaxAccepted;
}

void ServerCore::Serve(tcp::socket&& socket) {
  auto session = std::make_shared<HttpSession>(std::move(socket), *this);
  Track(session);
  session->Start();
}

beast::error_code ServerCore::AcceptWaiting(tcp::acceptor& acceptor) {
  for (std::size_t taken = 0; taken < MaxAcceptBatch && !Full(); ++taken) {
    tcp::socket socket(net::make_strand(Io));
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return ec;
    Serve(std::move(socket));
  }
  return {};
}

std::size_t ServerCore::Queued(tcp::acceptor& acceptor) {
  // A listening socket's TCP_INFO counts the connections its accept queue holds.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

void ServerCore::ShedConnections(std::size_t count) {
  std::vector<std::shared_ptr<HttpSession>> sessions;
  std::vector<ShedChoice::Connection> connections;
  for (auto& session : LiveSessions()) {
    if (const auto activity = session->Activity()) {
      connections.push_back(*activity);
      sessions.push_back(std::move(session));
    }
  }
  // Websockets only count toward their address (never chosen), so they come after the sessions
  // as one count per address, whose keys outlive the choice.
  std::unordered_map<std::string, std::size_t> sockets;
  {
    std::lock_guard lock(TrackMutex);
    for (const auto& tracked : Sockets) {
      if (!tracked.Socket.expired()) ++sockets[tracked.ClientKey];
    }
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

bool ServerCore::RoomForWebSocket(bool admin, const std::string& clientKey) {
  if (!MaxLive || admin) return true;
  int live = 0;
  {
    std::lock_guard lock(LiveMutex);
    live = Live;
  }
  if (live < *MaxLive) return true;
  // Full: the seats are shared by address. A seat already told to go no longer counts, so two
  // newcomers never take the same seat's place; but it holds its descriptor until it has gone,
  // so while a few are going, newcomers wait.
  std::shared_ptr<BeastWebSocket> givenUp;
  std::string holder;
  {
    std::lock_guard lock(TrackMutex);
    std::unordered_map<std::string_view, std::size_t> seats;
    seats[clientKey];
    std::size_t closing = 0;
    for (const auto& tracked : Sockets) {
      if (tracked.Admin || tracked.Socket.expired()) continue;
      if (tracked.GivenUp) {
        ++closing;
      } else {
        ++seats[tracked.ClientKey];
      }
    }
    // Shares compared as fractions: where addresses outnumber the slots, an address holding
    // none is within its share and one holding one past it.
    const auto slots = static_cast<std::size_t>(*MaxLive);
    const auto holders = seats.size();
    const auto most =
        std::max_element(seats.begin(), seats.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (closing < MaxSeatsClosing && seats[clientKey] * holders < slots &&
        most->second * holders > slots) {
      for (auto tracked = Sockets.rbegin(); tracked != Sockets.rend() && !givenUp; ++tracked) {
        if (tracked->Admin || tracked->GivenUp || tracked->ClientKey != most->first) continue;
        givenUp = tracked->Socket.lock();
        tracked->GivenUp = givenUp != nullptr;
      }
      holder = most->first;
    }
  }
  if (!givenUp) {
    WebSocketsFull.Warn(
        "A websocket was refused: {Count} connections are open, the most this "
        "process's descriptor limit leaves room for",
        live);
    return false;
  }
  SeatsShared.Warn(
      "Seat slots are full: a seat of {Address}, which holds more than its share, was closed to "
      "make room for another address's seat",
      holder);
  givenUp->AsyncClose(SeatSlotsFullStatus, std::string(SeatSlotsFullReason), [](bool) {});
  // A seat that does not answer the close goes all the same, a moment later.
  auto grace = std::make_shared<net::steady_timer>(Io, SeatCloseGrace);
  grace->async_wait([grace, seat = std::weak_ptr(givenUp)](beast::error_code) {
    if (auto closing = seat.lock()) closing->Abort();
  });
  return true;
}

void ServerCore::RunWatchdog(std::stop_token stop) {
  while (Time.SleepFor(SweepInterval, stop)) {
    const auto now = Time.Monotonic();
    for (const auto& session : LiveSessions()) {
      if (session->Due(now)) session->Expire();
      if (session->WaitsForRoom()) session->CheckDeparted();
    }
    // Memory freed by many closed connections stays with the allocator, scattered between what
    // is still in use, until it is trimmed.
    {
      std::lock_guard lock(LiveMutex);
      if (PeakLive - Live < TrimAfterClosing) continue;
      PeakLive = Live;
    }
    ::malloc_trim(0);
  }
}

}  // namespace detail

HttpServer::HttpServer(std::shared_ptr<const RequestPipeline> pipeline, HttpServerOptions options,
                       Logger log)
    : core_(std::make_unique<detail::ServerCore>(std::move(pipeline), std::move(options),
                                                 std::move(log))) {}

HttpServer::~HttpServer() {
  Stop();
}

std::vector<ListenEndpoint> HttpServer::ParseUrls(std::string_view urls, std::uint16_t port) {
  std::vector<ListenEndpoint> endpoints;
  if (Text::IsNullOrWhiteSpace(urls)) {
    endpoints.push_back({api::IpAddress::V4(0, 0, 0, 0), port});
    return endpoints;
  }
  while (!urls.empty()) {
    const auto semicolon = urls.find(';');
    const std::string_view entry = Text::Trim(urls.substr(0, semicolon));
    urls = semicolon == std::string_view::npos ? std::string_view() : urls.substr(semicolon + 1);
    if (entry.empty()) continue;
    const auto parsed = boost::urls::parse_uri(entry);
    if (!parsed || !Text::EqualsOrdinalIgnoreCase(parsed->scheme(), "http") ||
        !parsed->has_authority()) {
      throw std::invalid_argument("The bridge serves plain http only; can't listen on '" +
                                  std::string(entry) + "'.");
    }
    std::uint16_t entryPort = 80;
    if (parsed->has_port()) {
      const auto number = parsed->port_number();
      if (number == 0 && parsed->port() != "0") {
        throw std::invalid_argument("Bad port in '" + std::string(entry) + "'.");
      }
      entryPort = number;
    }
    std::string host(parsed->encoded_host());
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (Text::EqualsOrdinalIgnoreCase(host, "localhost")) {
      endpoints.push_back({api::IpAddress::V4(127, 0, 0, 1), entryPort});
      endpoints.push_back({*api::IpAddress::Parse("::1"), entryPort});
    } else if (const auto address = api::IpAddress::Parse(host)) {
      endpoints.push_back({*address, entryPort});
    } else {
      // "*", "+" and host names listen on every interface.
      endpoints.push_back({*api::IpAddress::Parse("::"), entryPort});
    }
  }
  if (endpoints.empty()) endpoints.push_back({api::IpAddress::V4(0, 0, 0, 0), port});
  return endpoints;
}

namespace {

// Opens, binds and listens on every endpoint of the options; throws on the first failure.
void Bind(detail::ServerCore& core) {
  for (const auto& endpoint : HttpServer::ParseUrls(core.Options.Urls, core.Options.Port)) {
    auto acceptor = std::make_unique<tcp::acceptor>(core.Io);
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
    core.Bound.push_back({detail::FromAsio(acceptor->local_endpoint().address()),
                          acceptor->local_endpoint().port()});
    core.Acceptors.push_back(std::move(acceptor));
    core.AcceptPauses.push_back(std::make_unique<net::steady_timer>(core.Io));
  }
}

/// Descriptors kept for what is not a websocket: plain requests (the health probe, the bridge
/// window's page and API), files being served, the log and traces.
constexpr rlim_t ReservedDescriptors = 64;
/// Descriptors kept free for the bridge's own files, beyond those open when the server starts,
/// which no connection takes.
constexpr rlim_t FileDescriptors = 32;

/// The process's descriptor limit; none when unlimited.
std::optional<rlim_t> SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return std::min<rlim_t>(limit.rlim_cur, 1 << 30);
}

std::optional<int> MaxLiveConnections(std::optional<rlim_t> limit) {
  if (!limit) return std::nullopt;
  const rlim_t room = *limit > 2 * ReservedDescriptors ? *limit - ReservedDescriptors : *limit / 2;
  return static_cast<int>(room);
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

}  // namespace

void HttpServer::Start() {
  auto& core = *core_;
  if (core.Started) return;
  // A bind that fails leaves the server as it was before Start: nothing runs, so there is
  // nothing for Stop (or the destructor) to wait for.
  try {
    Bind(core);
  } catch (...) {
    core.Acceptors.clear();
    core.AcceptPauses.clear();
    core.Bound.clear();
    throw;
  }
  core.Started = true;
  const auto limit = SoftDescriptorLimit();
  core.MaxLive = MaxLiveConnections(limit);
  core.MaxAccepted = MaxAcceptedConnections(limit);
  core.Work.emplace(core.Io.get_executor());
  for (std::size_t i = 0; i < core.Acceptors.size(); ++i) {
    core.Accept(*core.Acceptors[i], *core.AcceptPauses[i], std::chrono::milliseconds(0));
  }
  const std::size_t threads = std::max<std::size_t>(1, core.Options.IoThreads);
  for (std::size_t i = 0; i < threads; ++i) {
    core.Threads.emplace_back([&core] { core.Io.run(); });
  }
  core.Watchdog = std::jthread([&core](std::stop_token stop) { core.RunWatchdog(stop); });
}

std::vector<ListenEndpoint> HttpServer::BoundEndpoints() const {
  return core_->Bound;
}

std::stop_token HttpServer::Stopping() const {
  return core_->Stop.get_token();
}

void HttpServer::Stop(std::chrono::milliseconds budget) {
  auto& core = *core_;
  if (!core.Started || core.Stopped) return;
  core.Stopped = true;
  core.Stop.request_stop();
  core.Watchdog.request_stop();
  if (core.Watchdog.joinable()) core.Watchdog.join();
  // No new connections from here on: the acceptors close on their own threads before anything
  // else is torn down.
  std::promise<void> closed;
  net::post(core.Io, [&core, &closed] {
    for (auto& acceptor : core.Acceptors) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    closed.set_value();
  });
  closed.get_future().wait_for(budget);
  {
    std::lock_guard lock(core.TrackMutex);
    for (const auto& weak : core.Sessions) {
      if (auto session = weak.lock()) session->Cancel();
    }
    for (const auto& tracked : core.Sockets) {
      if (auto socket = tracked.Socket.lock()) socket->Abort();
    }
  }
  {
    std::unique_lock lock(core.LiveMutex);
    if (!core.LiveChanged.wait_for(lock, budget, [&core] { return core.Live == 0; })) {
      core.Log.Warn("{Count} connections were still open when the server stopped", core.Live);
    }
  }
  core.Work.reset();
  core.Io.stop();
  for (auto& thread : core.Threads) thread.join();
  core.Threads.clear();
  for (auto& acceptor : core.Acceptors) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  core.Workers.stop();
  core.Workers.join();
}

}  // namespace aislewing::host
