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

/// What request bodies may hold in memory at once, for the whole server. It takes the largest body
/// a route reads (a package install of up to 50 MB, which is held in memory until it is
/// installed), so that such a body can be read at all, and leaves room for small bodies beside
/// it. Full, it keeps the bridge's resident memory within about 150 MB with thousands of
/// connections open (some 25 MB idle and a few kB a connection). Its equal share among 50
/// addresses is 1.3 MB, so that up to 64 addresses can each have a body of the default limit
/// (1 MiB) read at once.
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
  /// Longest a request body may go without a byte arriving: a body that keeps coming, however
  /// slowly, takes as long as it needs. A request cut by either time-out is answered 408 first.
  std::chrono::milliseconds BodyTimeout = std::chrono::seconds(60);
  /// Longest a write may make no progress before the connection is dropped.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(60);
  std::size_t MaxHeaderBytes = 32 * 1024;
  /// What request bodies may hold in memory at once, shared by the clients' addresses: a body
  /// waits, unread, until it has room (see detail::BodyBudget); none is larger than this.
  std::size_t BodyMemoryBytes = DefaultBodyMemoryBytes;
  /// Interval of the websocket keep-alive ping; a client is never dropped for not answering.
  std::chrono::milliseconds WebSocketPingInterval = std::chrono::seconds(10);
  /// Longest a websocket send (message, ping) may stay unfinished before the socket is dropped.
  std::chrono::milliseconds WebSocketSendTimeout = std::chrono::seconds(30);
  /// Longest the opening and closing websocket handshakes may take.
  std::chrono::milliseconds WebSocketHandshakeTimeout = std::chrono::seconds(10);
  /// The clock of the head and body time-outs and of the silences compared when connections are
  /// shed; the system's when none. Must outlive the server.
  Clock* Time = nullptr;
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
