#include "support/LoopbackClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "common/Text.hpp"

namespace aislewing::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kAnswerWithin = std::chrono::seconds(10);

// Reads errno when it throws, so a caller that closes a descriptor first must put the value back.
// The std::system_error is also a std::runtime_error.
[[noreturn]] void Fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int Connect(std::uint16_t port, LocalAddress from = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in local = Loopback(0);
  if (from.Ip != LocalAddress().Ip &&
      (::inet_pton(AF_INET, std::string(from.Ip).c_str(), &local.sin_addr) != 1 ||
       ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    Fail("bind to " + std::string(from.Ip));
  }
  const sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    Fail("connect to 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

/// Writes all of `bytes`; false when the peer went away first.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which ends the process by
    // default, instead of giving an error here.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

/// Appends what arrives before `deadline`: false at the deadline or the end of the connection,
/// which sets `ended` when given.
bool ReadSome(int fd, std::string& into, SteadyClock::time_point deadline, bool* ended = nullptr) {
  // Rounds down to whole milliseconds, so less than one left counts as passed. The check below
  // also keeps a negative value from poll, which would take it as no time limit.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return false;
  pollfd wait{fd, POLLIN, 0};
  const int ready = ::poll(&wait, 1, static_cast<int>(left));
  // The deadline is a fixed point in time, so starting over after a signal waits only for what is
  // left of it.
  if (ready < 0 && errno == EINTR) return ReadSome(fd, into, deadline, ended);
  if (ready <= 0) return false;
  char chunk[16384];
  ssize_t got = 0;
  // A signal that comes meanwhile (a test's child ending, a profiler's tick) interrupts the
  // receive, which is no end of the connection.
  do {
    got = ::recv(fd, chunk, sizeof chunk, 0);
  } while (got < 0 && errno == EINTR);
  // Zero is the peer's orderly end and a negative value an error such as a reset; both count as
  // the end. The returns above, where time ran out, leave `ended` alone.
  if (got <= 0) {
    if (ended != nullptr) *ended = true;
    return false;
  }
  into.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// Closes its descriptor on every way out of the exchange functions, exceptions included. A copy
// would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

/// Splits the header block (status line and fields, without the blank line) into the answer.
void ParseHead(std::string_view head, HttpAnswer& answer) {
  const auto firstEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, firstEnd);
  const auto space = statusLine.find(' ');
  // Three characters must follow the first space: in "HTTP/1.1 200" it is at 8 and the size is 12,
  // which just passes, while "HTTP/1.1 20" is refused.
  if (space == std::string_view::npos || statusLine.size() < space + 4) {
    throw std::runtime_error("bad status line: " + std::string(statusLine));
  }
  std::from_chars(statusLine.data() + space + 1, statusLine.data() + space + 4, answer.Status);
  std::string_view rest = firstEnd == std::string_view::npos ? "" : head.substr(firstEnd + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    answer.Headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(Text::Trim(line.substr(colon + 1))));
  }
}

}  // namespace

std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
  for (const auto& [field, value] : Headers) {
    if (Text::EqualsOrdinalIgnoreCase(field, name)) return value;
  }
  return std::nullopt;
}

HttpAnswer HttpExchange(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::optional<std::string>& body) {
  return HttpExchange(LocalAddress{}, port, method, target, headers, body);
}

HttpAnswer HttpExchange(LocalAddress from, std::uint16_t port, std::string_view method,
                        std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::optional<std::string>& body) {
  Socket socket(Connect(port, from));
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  const bool ownHost = std::any_of(headers.begin(), headers.end(), [](const auto& field) {
    return Text::EqualsOrdinalIgnoreCase(field.first, "Host");
  });
  if (!ownHost) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  if (!WriteAll(socket.Fd(), request)) throw std::runtime_error("the request was not sent");

  const auto deadline = SteadyClock::now() + kAnswerWithin;
  HttpAnswer answer;
  std::size_t headEnd = std::string::npos;
  // Searches from the start each time, because the blank line may be split between two reads.
  while ((headEnd = answer.Raw.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadSome(socket.Fd(), answer.Raw, deadline)) {
      throw std::runtime_error("no answer head: [" + answer.Raw + "]");
    }
  }
  ParseHead(std::string_view(answer.Raw).substr(0, headEnd), answer);
  // If the head is the line "HTTP/1.1 200 OK" and the field "Content-Length: 5", headEnd is 34,
  // the body starts at 38 and the answer is complete at 43 bytes.
  const std::size_t bodyStart = headEnd + 4;
  // These answers have no body even when they state a Content-Length, as one to HEAD may; waiting
  // for it would end in an exception.
  const bool bodyless = method == "HEAD" || answer.Status == 204 || answer.Status == 304 ||
                        answer.Status < 200;
  if (bodyless) {
    answer.Raw.resize(bodyStart);
    return answer;
  }
  if (const auto length = answer.Header("Content-Length")) {
    std::size_t expected = 0;
    std::from_chars(length->data(), length->data() + length->size(), expected);
    while (answer.Raw.size() < bodyStart + expected) {
      if (!ReadSome(socket.Fd(), answer.Raw, deadline)) {
        throw std::runtime_error("answer body cut short");
      }
    }
    answer.Raw.resize(bodyStart + expected);
  } else {
    // Without a length the body runs to the end of the connection or to the deadline, and neither
    // throws. Chunked framing is not decoded and stays in Body.
    while (ReadSome(socket.Fd(), answer.Raw, deadline)) {
    }
  }
  answer.Body = answer.Raw.substr(bodyStart);
  return answer;
}

std::string RawExchange(std::uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds within) {
  Socket socket(Connect(port));
  // The server may answer and close before all bytes are written (a refused body).
  WriteAll(socket.Fd(), bytes);
  std::string answer;
  const auto deadline = SteadyClock::now() + within;
  while (ReadSome(socket.Fd(), answer, deadline)) {
  }
  return answer;
}

RawConnection::RawConnection(std::uint16_t port, LocalAddress from) : fd_(Connect(port, from)) {
  // Each write leaves at once, not held back until the server acknowledges the one before.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    localPort_ = ntohs(local.sin_port);
  }
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Write(std::string_view bytes) {
  if (!WriteAll(fd_, bytes)) throw std::runtime_error("the server went away before the write");
}

// The result may go past `end`: bytes that came in the same read are returned too and are not kept
// for the next call.
std::string RawConnection::ReadUntil(std::string_view end, std::chrono::milliseconds within) {
  std::string text;
  const auto deadline = SteadyClock::now() + within;
  while (text.find(end) == std::string::npos && ReadSome(fd_, text, deadline)) {
  }
  return text;
}

std::string RawConnection::ReadAtLeast(std::size_t bytes, std::chrono::milliseconds within) {
  std::string text;
  const auto deadline = SteadyClock::now() + within;
  while (text.size() < bytes && ReadSome(fd_, text, deadline)) {
  }
  return text;
}

std::string RawConnection::ReadToEnd(std::chrono::milliseconds within) {
  std::string text;
  const auto deadline = SteadyClock::now() + within;
  while (ReadSome(fd_, text, deadline, &ended_)) {
  }
  return text;
}

// ReadSome gives false both at the end and when time is up, so the clock tells them apart. A reset
// counts as an end too.
bool RawConnection::EndsSilently(std::chrono::milliseconds within) {
  std::string received;
  const auto deadline = SteadyClock::now() + within;
  while (ReadSome(fd_, received, deadline)) {
  }
  return received.empty() && SteadyClock::now() < deadline;
}

void RawConnection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawConnection::Reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  const linger abrupt{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  Close();
}

// The -1 makes a second call do nothing, so the destructor can follow Close or Reset.
void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Binds to port 0 and lets getsockname replace it in `address` with the port the kernel gave.
// Nothing here accepts, so a client that connects gets no answer.
HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd_);
    Fail("hold a port");
  }
  port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort() { ::close(fd_); }

LoopbackWebSocket::LoopbackWebSocket(std::uint16_t port, std::string_view path, LocalAddress from)
    : fd_(Connect(port, from)) {
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  const auto deadline = SteadyClock::now() + kAnswerWithin;
  std::size_t headEnd = std::string::npos;
  if (WriteAll(fd_, request)) {
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(fd_, buffer_, deadline)) break;
    }
  }
  // A failed write, an end or a timeout leaves headEnd at npos. The descriptor is closed by hand
  // because a constructor that throws gets no destructor call.
  if (headEnd == std::string::npos || !buffer_.starts_with("HTTP/1.1 101")) {
    ::close(fd_);
    throw std::runtime_error("websocket upgrade refused: [" + buffer_ + "]");
  }
  // Frames may follow the answer in the same read.
  buffer_.erase(0, headEnd + 4);
}

LoopbackWebSocket::~LoopbackWebSocket() { ::close(fd_); }

bool LoopbackWebSocket::Fill(std::size_t count, SteadyClock::time_point deadline) {
  while (buffer_.size() < count) {
    if (!ReadSome(fd_, buffer_, deadline)) return false;
  }
  return true;
}

// Takes nothing out of buffer_ until the whole frame is there, so a frame cut off by the deadline
// is read from its start by the next call.
std::optional<LoopbackWebSocket::Frame> LoopbackWebSocket::NextFrame(
    std::chrono::milliseconds within) {
  const auto deadline = SteadyClock::now() + within;
  if (!Fill(2, deadline)) return std::nullopt;
  // A plain char may be signed, and values from 0x80 up would then spoil the length.
  const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
  Frame frame;
  frame.Final = (byte(0) & 0x80) != 0;
  frame.Kind = static_cast<Opcode>(byte(0) & 0x0F);
  const bool masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t header = 2;
  // 126 and 127 announce a length in the next 2 or 8 bytes, highest first: 126, 0x01, 0x2C gives
  // (1 << 8) | 44 = 300 and a header of 4 bytes.
  if (length >= 126) {
    const std::size_t extra = length == 126 ? 2 : 8;
    if (!Fill(header + extra, deadline)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(header + i);
    header += extra;
  }
  if (masked) header += 4;  // servers must not mask, but read it right if one does
  if (!Fill(header + length, deadline)) return std::nullopt;
  frame.Payload = buffer_.substr(header, length);
  if (masked) {
    for (std::size_t i = 0; i < frame.Payload.size(); ++i) {
      // The four mask bytes are the last of the header, hence header - 4; they must be used before
      // the erase below.
      frame.Payload[i] = static_cast<char>(frame.Payload[i] ^ buffer_[header - 4 + i % 4]);
    }
  }
  buffer_.erase(0, header + length);
  return frame;
}

std::optional<std::string> LoopbackWebSocket::Receive(std::chrono::milliseconds within) {
  const auto deadline = SteadyClock::now() + within;
  std::string message;
  while (true) {
    // Recomputed for each frame, so a server that keeps pinging cannot hold the call past its
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    auto frame = NextFrame(left);
    if (!frame) return std::nullopt;
    switch (frame->Kind) {
      case Opcode::Ping:
        Send(frame->Payload, Opcode::Pong);
        continue;
      case Opcode::Pong:
        continue;
      case Opcode::Close:
        // The code is two bytes, high one first: 0x03 0xE8 is 1000. A close frame without one
        // leaves closedWith_ as it was.
        if (frame->Payload.size() >= 2) {
          closedWith_ = static_cast<std::uint16_t>(
              (static_cast<std::uint8_t>(frame->Payload[0]) << 8) |
              static_cast<std::uint8_t>(frame->Payload[1]));
        }
        return std::nullopt;
      case Opcode::Text:
      case Opcode::Binary:
      case Opcode::Continuation:
        message += frame->Payload;
        if (frame->Final) return message;
        continue;
    }
    // Reached for an opcode outside the enum, such as 3, since NextFrame casts any four bits.
    return std::nullopt;
  }
}

std::string LoopbackWebSocket::ReadRaw(std::chrono::milliseconds within) {
  if (buffer_.empty()) ReadSome(fd_, buffer_, SteadyClock::now() + within);
  return std::exchange(buffer_, {});
}

void LoopbackWebSocket::Send(std::string_view payload, Opcode kind) {
  std::string frame;
  frame += static_cast<char>(0x80 | static_cast<std::uint8_t>(kind));
  const std::uint64_t length = payload.size();
  // The 0x80 here is the mask bit. A length of 300 goes out as 0xFE, 0x01, 0x2C, and one above
  // 65535 takes eight bytes.
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
  }
  // A fixed key gives the same bytes for the same payload on each run: 'H', 0x48, goes out first
  // as 0x5A.
  constexpr char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  WriteAll(fd_, frame);
}

}  // namespace aislewing::test
