#pragma once

// Websockets of a hostile LAN host: each opened as soon as it can be and held, reading what the
// bridge sends and ignoring it. None answers a close frame; one that gets a close frame or is
// ended is opened again at once, the old connection left for the bridge to drop; a handshake
// refused, or cut before its answer, is tried again 100 ms later, as a client told to wait would.
// Clients leave from IPv4 addresses of 127.0.0.0/8 or from IPv6 addresses (bound freely, so the
// network namespace needs `ip -6 route add local fd00::/64 dev lo` to take their answers). They
// connect to the bridge's loopback address, or, as hosts of the local network reach a bridge that
// listens on a wildcard, to another of its addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackBridge.hpp"

namespace aislewing::bench {

/// Which of the bridge's addresses a client connects to: its loopback address (127.0.0.1 or ::1,
/// where this PC's own clients connect), or the client's own address, which a bridge listening on
/// a wildcard (0.0.0.0 or [::]) takes as any address of its host: the door of the local network.
enum class Door { Loopback, OwnAddress };

/// A non-blocking socket connecting to the bridge's `port` from `from`: an IPv4 address to
/// 127.0.0.1, an IPv6 one to ::1 (the bridge then listens on [::]), or each to `from` itself by the
/// local network's door; -1 when it cannot. With `receiveBufferBytes`, its receive buffer is that
/// small, set before connecting as Connect sets it.
inline int ConnectFrom(std::uint16_t port, const std::string& from, Door door = Door::Loopback,
                       int receiveBufferBytes = 0) {
  if (from.find(':') == std::string::npos) {
    return Connect(port, from.c_str(), true, receiveBufferBytes,
                   door == Door::OwnAddress ? from.c_str() : "127.0.0.1");
  }
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  // The address need not be on lo: a local route for its prefix brings the answers back.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  sockaddr_in6 bridge{};
  bridge.sin6_family = AF_INET6;
  bridge.sin6_port = htons(port);
  const bool parsed = ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr) == 1;
  bridge.sin6_addr = door == Door::OwnAddress ? local.sin6_addr : in6addr_loopback;
  if (!parsed || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&bridge), sizeof bridge) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Throws away the whole server frames at the front of `in` (`skip` bytes of a payload still to
/// come before the next); a close frame's code (0 when it has none) once a whole one is there,
/// left in `in`.
inline std::optional<int> TakeWebSocketFrames(std::string& in, std::size_t& skip) {
  while (true) {
    const std::size_t skipped = std::min(skip, in.size());
    in.erase(0, skipped);
    skip -= skipped;
    if (skip > 0 || in.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (in.size() < header + extra) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(header + i);
      header += extra;
    }
    if ((byte(0) & 0x0F) == 0x8) {
      if (in.size() < header + length) return std::nullopt;
      return length >= 2 ? (byte(header) << 8) | byte(header + 1) : 0;
    }
    in.erase(0, header);
    skip = length;
  }
}

/// One websocket for each entry of `from`, on a thread of its own until Stop (see the top of the
/// file).
class WebSocketFlood {
 public:
  WebSocketFlood(std::uint16_t port, std::vector<std::string> from, std::string path,
                 Door door = Door::Loopback)
      : port_(port),
        from_(std::move(from)),
        door_(door),
        request_(
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
        start_(SteadyClock::now()),
        thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~WebSocketFlood() { Stop(); }
  WebSocketFlood(const WebSocketFlood&) = delete;
  WebSocketFlood& operator=(const WebSocketFlood&) = delete;

  /// Websockets open now: answered 101 and sent no close frame yet.
  int Open() const { return open_; }
  /// Handshakes answered 101 so far.
  int Opened() const { return opened_; }
  /// Close frames received so far: websockets the bridge closed.
  int Closes() const { return closes_; }
  /// Waits until Open has not grown for `still`, `within` at most; the seconds from the start.
  double WaitSettled(std::chrono::milliseconds still, std::chrono::milliseconds within) const {
    using namespace std::chrono_literals;
    const auto giveUp = SteadyClock::now() + within;
    int seen = -1;
    auto grew = SteadyClock::now();
    while (SteadyClock::now() < giveUp && SteadyClock::now() - grew < still) {
      if (open_ > seen) {
        seen = open_;
        grew = SteadyClock::now();
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::chrono::duration<double>(grew - start_).count();
  }
  /// Closes every connection; then Print tells what they met.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void Print(const char* what) const {
    std::printf("%s: %zu websockets kept, %d opened (101) in all, %d open at the end", what,
                from_.size(), opened_.load(), open_.load());
    for (const auto& [outcome, count] : outcomes_) std::printf("; %s %d", outcome.c_str(), count);
    std::printf("\n");
  }

 private:
  enum class Stage { Asking, Open, Left };
  struct Socket {
    int Fd = -1;
    Stage At = Stage::Asking;
    SteadyClock::time_point Retry;  ///< when a refused one may ask again
    bool Asked = false;             ///< the handshake went out
    std::string In;                 ///< the answer's head, or the start of a frame
    std::size_t Skip = 0;           ///< bytes of a frame's payload still to throw away
  };

  /// Takes what arrived on an open socket: frames are thrown away, but for a close frame, whose
  /// code is counted. True when a close frame came.
  bool TakeFrames(Socket& socket) {
    const auto code = TakeWebSocketFrames(socket.In, socket.Skip);
    if (!code) return false;
    ++closes_;
    ++outcomes_["close frame " + std::to_string(*code)];
    return true;
  }

  /// Reads what came; false when the connection ended.
  static bool ReadSome(Socket& socket) {
    char chunk[16384];
    while (true) {
      const auto got = ::recv(socket.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        // A socket left for the bridge to drop keeps nothing of what it reads.
        if (socket.At != Stage::Left) socket.In.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void Run(std::stop_token stop) {
    std::vector<Socket> current(from_.size());
    std::vector<Socket> left;  // close frames never answered, until the bridge drops them
    std::vector<pollfd> waits;
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < current.size(); ++i) {
        if (current[i].Fd >= 0 || SteadyClock::now() < current[i].Retry) continue;
        current[i] = Socket{};
        current[i].Fd = ConnectFrom(port_, from_[i], door_);
      }
      waits.clear();
      for (const auto& socket : current) {
        waits.push_back({socket.Fd, static_cast<short>(POLLIN | (socket.Asked ? 0 : POLLOUT)), 0});
      }
      for (const auto& socket : left) waits.push_back({socket.Fd, POLLIN, 0});
      ::poll(waits.data(), waits.size(), 5);
      const std::size_t waited = left.size();
      for (std::size_t i = 0; i < current.size(); ++i) {
        auto& socket = current[i];
        const short events = waits[i].revents;
        if (socket.Fd < 0 || events == 0) continue;
        if (!socket.Asked && (events & POLLOUT) != 0 && (events & (POLLERR | POLLHUP)) == 0) {
          socket.Asked = Send(socket.Fd, request_);
        }
        const bool on = ReadSome(socket);
        if (socket.At == Stage::Asking) {
          const auto end = socket.In.find("\r\n\r\n");
          if (end != std::string::npos && socket.In.starts_with("HTTP/1.1 101")) {
            socket.In.erase(0, end + 4);
            socket.At = Stage::Open;
            ++opened_;
            ++open_;
          } else if (end != std::string::npos || !on) {
            ++outcomes_[end == std::string::npos ? "ended before an answer"
                                                 : "answered " + socket.In.substr(9, 3)];
            ::close(socket.Fd);
            socket = Socket{};
            socket.Retry = SteadyClock::now() + std::chrono::milliseconds(100);
            continue;
          }
        }
        if (socket.At != Stage::Open) continue;
        if (TakeFrames(socket)) {
          // The close goes unanswered; a new websocket takes this one's place at once.
          --open_;
          socket.At = Stage::Left;
          left.push_back(socket);
          socket = Socket{};
        } else if (!on) {
          --open_;
          ++outcomes_["ended without a close frame"];
          ::close(socket.Fd);
          socket = Socket{};
        }
      }
      // Those left during this turn were not waited on; they are seen next time.
      std::vector<Socket> still;
      for (std::size_t k = 0; k < left.size(); ++k) {
        if (k < waited && waits[current.size() + k].revents != 0 && !ReadSome(left[k])) {
          ::close(left[k].Fd);
          continue;
        }
        still.push_back(std::move(left[k]));
      }
      left.swap(still);
    }
    for (const auto& socket : current) {
      if (socket.Fd >= 0) ::close(socket.Fd);
    }
    for (const auto& socket : left) ::close(socket.Fd);
  }

  const std::uint16_t port_;
  const std::vector<std::string> from_;
  const Door door_;
  const std::string request_;
  const SteadyClock::time_point start_;
  std::atomic<int> open_ = 0;
  std::atomic<int> opened_ = 0;
  std::atomic<int> closes_ = 0;
  // Written by the thread, read once it has stopped.
  std::map<std::string, int> outcomes_;
  std::jthread thread_;
};

}  // namespace aislewing::bench
