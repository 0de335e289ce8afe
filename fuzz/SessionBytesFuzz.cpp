// One connection to the bridge's own HTTP server, fed arbitrary bytes in arbitrary pieces (heads,
// chunked bodies, trailers, pipelined requests), each piece possibly sent many times over, so a
// few bytes of input can send megabytes. The server's heap may grow only by what a connection is
// allowed to hold whatever it sends (a head, a read, a small body); a buffer that grows with what
// the client sends passes that and fails the run. The connection must also end once the client
// has ended its side and every request it sent is answered.
//
// Input: records of [repeat][length][length bytes]; the piece is sent 2^(repeat % 21) times (at
// most MaxSentBytes in all). What is left when a record does not fit is one last piece, sent once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "api/RouteTable.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "host/HttpServer.hpp"
#include "host/RequestPipeline.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AISLEWING_FUZZ_HEAP_BYTES 1
#endif
#endif
#if defined(AISLEWING_FUZZ_HEAP_BYTES)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace aislewing;
using SteadyClock = std::chrono::steady_clock;

/// The most a run sends: enough for any buffer that grows with it to pass the limit below
/// several times over, and few enough tiny pipelined requests to be answered within seconds.
constexpr std::size_t MaxSentBytes = 2 * 1024 * 1024;
/// The longest the server may say nothing while the connection is open, once the client has sent
/// all it sends: it is answering pipelined requests, or it has ended the connection.
constexpr std::chrono::seconds MaxSilence(10);
/// What the server may hold for one connection at once: a head within its limit (32 KiB) and what
/// parsing it keeps, one read (64 KiB), a body within the limit of the one route that reads one
/// (16 KiB), an answer.
constexpr std::size_t MaxHeldBytes = 1024 * 1024;
/// The body route's limit.
constexpr std::size_t EchoBodyBytes = 16 * 1024;

std::size_t HeapBytes() {
#if defined(AISLEWING_FUZZ_HEAP_BYTES)
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

/// The server on 127.0.0.1 with a route that takes no body, one that reads a small body, and no
/// others (a path with no route is answered by the pipeline).
std::uint16_t ServerPort() {
  static const std::uint16_t port = [] {
    static api::RouteTable routes;
    const auto ok = [](const api::BoundRequest&) { return api::Result::StatusOnly(200); };
    routes.MapGet("/api/health", {}, ok);
    routes.MapPost("/api/echo", {}, ok).MaxBodyBytes = EchoBodyBytes;
    host::HttpServerOptions options;
    options.Urls = "http://127.0.0.1:0";
    options.IoThreads = 1;
    options.WorkerThreads = 1;
    static host::HttpServer server(
        std::make_shared<host::RequestPipeline>(routes, host::AdminNetworkGuard("pc"), std::nullopt,
                                                std::nullopt),
        options);
    server.Start();
    return server.BoundEndpoints().at(0).Port;
  }();
  return port;
}

struct Piece {
  std::string_view Bytes;
  std::size_t Times = 1;
};

std::vector<Piece> Pieces(std::string_view input) {
  std::vector<Piece> pieces;
  while (input.size() >= 2) {
    const unsigned repeat = static_cast<unsigned char>(input[0]) % 21;
    const std::size_t length = static_cast<unsigned char>(input[1]);
    if (input.size() < 2 + length) break;
    if (length > 0) pieces.push_back({input.substr(2, length), std::size_t{1} << repeat});
    input.remove_prefix(2 + length);
  }
  if (!input.empty()) pieces.push_back({input, 1});
  return pieces;
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    std::abort();
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = Pieces(fuzz::Text(data, size));
  const int fd = Connect(ServerPort());
  const std::size_t before = HeapBytes();
  std::size_t most = before;
  const auto sample = [&] {
    const std::size_t now = HeapBytes();
    if (now > most) most = now;
  };

  // Sends every piece as often as it says, reading whatever the server answers meanwhile (so that
  // its writes never wait on this client), until all is sent or the server stops taking it.
  std::size_t piece = 0;
  std::size_t times = 0;
  std::size_t at = 0;
  std::size_t sent = 0;
  bool sending = true;
  bool open = true;
  char answers[16384];
  auto heard = SteadyClock::now();
  while (open && SteadyClock::now() - heard < MaxSilence) {
    if (sending && (piece == pieces.size() || sent >= MaxSentBytes)) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd wait{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&wait, 1, 100) < 0) continue;
    if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const auto got = ::recv(fd, answers, sizeof answers, MSG_DONTWAIT);
      if (got > 0) heard = SteadyClock::now();
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
    }
    if (sending && (wait.revents & POLLOUT) != 0) {
      const auto bytes = pieces[piece].Bytes.substr(at);
      const auto put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) {
        heard = SteadyClock::now();
        sent += static_cast<std::size_t>(put);
        at += static_cast<std::size_t>(put);
        if (at == pieces[piece].Bytes.size()) {
          at = 0;
          if (++times == pieces[piece].Times) {
            times = 0;
            ++piece;
          }
        }
      } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The server closed: what it answered is still read.
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    sample();
  }
  ::close(fd);
  if (open) {
    std::fprintf(stderr, "the server said nothing for 10 s and kept the connection open\n");
    std::abort();
  }
  if (most - before > MaxHeldBytes) {
    std::fprintf(stderr, "the server held %zu bytes more for one connection that sent %zu\n",
                 most - before, sent);
    std::abort();
  }
  return 0;
}
