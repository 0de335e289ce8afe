#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/IpAddress.hpp"
#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "host/RequestPipeline.hpp"

namespace aislewing::host {

namespace detail {
class ServerCore;
}

/// One address and port the server listens on.
struct ListenEndpoint {
  api::IpAddress Address;
  std::uint16_t Port = 0;

  friend bool operator==(const ListenEndpoint&, const ListenEndpoint&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ListenEndpoint& endpoint);
};

/// What request bodies from the local network may hold in memory at once, for the whole server,
/// and, apart, what the bridge's own PC may (see HttpServerOptions). A body is counted by what it
/// holds, so such room is taken only by bodies whose bytes come quickly. The PC's room takes the
/// largest body a route reads (a package install of up to 50 MB, which only this PC may send and
/// which is held in memory until it is installed) with room beside it; the local network's bodies
/// are small (reports, the bridge window's commands): one of 64 KiB read whole counts its text,
/// 64 KiB (up to about 95 KiB while its reads bring it), and a flood of them leaves the reserve of
/// an eighth free (see detail::BodyBudget), so with the default limits 895 of them fit. What both
/// rooms full cost in resident memory is in docs/benchmarks.md.
inline constexpr std::size_t DefaultBodyMemoryBytes = 64 * 1024 * 1024;

struct HttpServerOptions {
  /// The `urls` configuration value ("http://host:port" entries separated by ";"); when empty
  /// the server listens on 0.0.0.0 and Port.
  std::string Urls;
  std::uint16_t Port = 0;
  /// Threads running the sockets.
  std::size_t IoThreads = 2;
  /// Threads running handlers, which may block.
  std::size_t WorkerThreads = 4;
  /// Longest a whole request head may take, from when it is waited for (also between requests of
  /// one connection): a client that sends a byte now and then cannot keep a connection this way.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
  /// The rate a request body must keep up on average, once its grace is over: each byte it sends
  /// buys it 1/MinBodyBytesPerSecond of a second more, and a body whose time runs out is answered
  /// 408 and gives back what it held, as a head that runs out of time is. So a body that stops,
  /// or sends a byte now and then, is cut within BodyGrace (or BodyCredit) of its last bytes,
  /// while an upload that keeps coming takes as long as it needs.
  std::size_t MinBodyBytesPerSecond = 240;
  /// The time a body has before its first bytes count.
  std::chrono::milliseconds BodyGrace = std::chrono::seconds(5);
  /// The most time a body's bytes buy ahead: a body that came quickly may then go this long
  /// without a byte, and no longer.
  std::chrono::milliseconds BodyCredit = std::chrono::seconds(30);
  /// Longest a write may make no progress before the connection is dropped.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(60);
  /// Longest a connection lingers after its last answer, draining what its client still sends,
  /// before it is closed.
  std::chrono::milliseconds LingerTimeout = std::chrono::seconds(2);
  std::size_t MaxHeaderBytes = 32 * 1024;
  /// What request bodies from the local network may hold in memory at once, shared by the
  /// clients' addresses: a body is read only as it has room (see detail::BodyBudget); none is
  /// larger than this.
  std::size_t BodyMemoryBytes = DefaultBodyMemoryBytes;
  /// The same for the bridge's own PC (connections from 127.0.0.1 or ::1: the bridge window on
  /// this PC, package installs), whose bodies never wait for room that the local network holds.
  std::size_t OwnBodyMemoryBytes = DefaultBodyMemoryBytes;
  /// Interval of the websocket keep-alive ping; a client is never dropped for not answering.
  std::chrono::milliseconds WebSocketPingInterval = std::chrono::seconds(10);
  /// Longest a websocket send (message, ping) may stay unfinished before the socket is dropped.
  std::chrono::milliseconds WebSocketSendTimeout = std::chrono::seconds(30);
  /// Longest the opening and closing websocket handshakes may take.
  std::chrono::milliseconds WebSocketHandshakeTimeout = std::chrono::seconds(10);
  /// The clock of the head and body time-outs and of the silences compared when connections are
  /// shed; the system's when none. Must outlive the server.
  Clock* Time = nullptr;
  /// Clients, as api::ClientKey names them, whose every connection's end the log names with its
  /// port and why it ended, so that what closed a client's connections under a flood can be
  /// told (the session flood bench follows its measured hosts so). None by default; a
  /// connection of an address not named costs nothing more.
  std::vector<std::string> LogEndsOf;
};

/// The bridge's HTTP server on Boost.Beast: plain HTTP/1.1 with keep-alive and websockets, one
/// io_context on a few threads (each connection on its own strand) and a worker pool for the
/// pipeline and its handlers, so that a blocking handler never stalls the sockets.
///
/// Threading: Start and Stop are called from one controlling thread; BoundEndpoints and Stopping
/// from any thread after Start.
class HttpServer {
 public:
  HttpServer(std::shared_ptr<const RequestPipeline> pipeline, HttpServerOptions options,
             Logger log = Logger("Aislewing.Host.HttpServer"));
  /// Stops the server when it still runs.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The endpoints of `urls`, or 0.0.0.0 on `port` when it is empty. "localhost" gives 127.0.0.1
  /// and ::1, "*", "+" and other names every interface, bracketed IPv6 literals themselves; a
  /// missing port is 80. Throws std::invalid_argument for an entry that is not an http URL.
  static std::vector<ListenEndpoint> ParseUrls(std::string_view urls, std::uint16_t port);

  /// Binds every endpoint and starts serving. Throws std::system_error when a bind fails.
  void Start();
  /// The endpoints as bound (the system's port where 0 was asked for).
  std::vector<ListenEndpoint> BoundEndpoints() const;
  /// Stopped when the server begins to stop; every request's abort signal stops with it.
  std::stop_token Stopping() const;
  /// Stops accepting, ends every websocket and connection, and waits at most `budget` for them
  /// before the threads are stopped. Safe to call twice.
  void Stop(std::chrono::milliseconds budget = std::chrono::seconds(5));

 private:
  std::unique_ptr<detail::ServerCore> core_;
};

}  // namespace aislewing::host
