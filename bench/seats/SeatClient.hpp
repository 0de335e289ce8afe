#pragma once

// What the seat load programs share: the seat side of the websocket, spoken far more lightly per
// message than a general websocket client does, so that a client's own lag does not pass for the
// bridge's delay; their options and their figures.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::bench {

/// Reads the options, each `--name value`, handing every pair to `take`, which answers false for
/// a name it does not know (then std::invalid_argument is thrown, as for a missing value).
/// False when help was asked for.
template <class Take>
bool ReadOptionPairs(int argc, char** argv, Take&& take) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return false;
    if (i + 1 >= argc) throw std::invalid_argument("no value for " + std::string(name));
    if (!take(name, std::string(argv[i + 1]))) {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  return true;
}

/// The IPv4 address of `host` and `port`; none when it can't be resolved.
inline std::optional<sockaddr_in> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  return address;
}

inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

inline const char* Verdict(bool ok) {
  return ok ? "ok" : "MISSED";
}

/// The text of a top-level member `"name":"…"` near the start of an envelope.
inline std::optional<std::string_view> Member(std::string_view text, std::string_view name) {
  for (auto at = text.find(name); at != std::string_view::npos && at <= 129;
       at = text.find(name, at + 1)) {
    const auto after = at + name.size();
    if (at == 0 || text[at - 1] != '"' || text.substr(after, 3) != "\":\"") continue;
    const auto end = text.find('"', after + 3);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(after + 3, end - after - 3);
  }
  return std::nullopt;
}

/// Opens a seat websocket on "/ws": connects, asks for the upgrade and reads the answer. Returns
/// the socket, non-blocking from then on, with the bytes that came after the answer in `rest`;
/// -1 when any step failed.
inline int OpenSeat(const sockaddr_in& address, const std::string& hostHeader, std::string& rest) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const auto fail = [fd] {
    ::close(fd);
    return -1;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail();
  }
  const std::string request = "GET /ws HTTP/1.1\r\nHost: " + hostHeader +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return fail();
  }
  std::string answer;
  char chunk[4096];
  std::size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos && answer.size() < 65536) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return fail();
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  if (end == std::string::npos || answer.rfind("HTTP/1.1 101", 0) != 0) return fail();
  rest = answer.substr(end + 4);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

/// Appends to `in` what the non-blocking `fd` holds; false when the connection has ended or
/// broken.
inline bool ReadAvailable(int fd, std::string& in) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      in.append(buffer, static_cast<std::size_t>(got));
      // A short read emptied the socket; epoll reports it again when more comes.
      if (static_cast<std::size_t>(got) < sizeof buffer) return true;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

/// One final frame as a client must send it: masked, here with a zero key (payloads of up to
/// 65,535 bytes).
inline std::string ClientFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame +=
        {'\xFE', static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
  }
  frame.append(4, '\0');
  frame += payload;
  return frame;
}

/// Takes every whole frame out of `in`: each whole message (fragments joined in `fragments`)
/// goes to `onMessage`, each ping's payload to `onPing`. False when a frame is masked, which a
/// server never does.
template <class OnMessage, class OnPing>
bool TakeFrames(std::string& in, std::string& fragments, OnMessage&& onMessage, OnPing&& onPing) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t available = in.size() - at;
    if (available < 2) break;
    const auto* head = reinterpret_cast<const std::uint8_t*>(in.data() + at);
    if ((head[1] & 0x80) != 0) return false;
    std::uint64_t length = head[1] & 0x7F;
    std::size_t headBytes = 2;
    if (length >= 126) {
      headBytes = length == 126 ? 4 : 10;
      if (available < headBytes) break;
      length = 0;
      for (std::size_t k = 2; k < headBytes; ++k) length = (length << 8) | head[k];
    }
    if (available - headBytes < length) break;
    const std::string_view payload(in.data() + at + headBytes, static_cast<std::size_t>(length));
    const bool final = (head[0] & 0x80) != 0;
    switch (head[0] & 0x0F) {
      case 0x1:
      case 0x2:
        if (final) {
          onMessage(payload);
        } else {
          fragments.assign(payload);
        }
        break;
      case 0x0:
        fragments.append(payload);
        if (final) {
          onMessage(std::string_view(fragments));
          fragments.clear();
        }
        break;
      case 0x9:
        onPing(payload);
        break;
      default:
        break;
    }
    at += headBytes + static_cast<std::size_t>(length);
  }
  in.erase(0, at);
  return true;
}

}  // namespace aislewing::bench
