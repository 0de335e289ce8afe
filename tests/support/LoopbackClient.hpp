#pragma once

// A small HTTP/1.1 and websocket client of the bridge on 127.0.0.1, written on plain sockets so
// that tests of the running server need no server-side library headers. Every read has a
// deadline, so a silent server fails the test instead of blocking it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aislewing::test {

/// One HTTP answer as read off the wire.
struct HttpAnswer {
  int Status = 0;
  /// The header fields in the order sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  /// The whole answer: status line, header fields and body, byte for byte.
  std::string Raw;

  /// The first field of that name (ignoring case), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

/// The loopback address a client's connections leave from: the server sees 127.0.0.2 (or any
/// other address of 127.0.0.0/8) as another machine than 127.0.0.1.
struct LocalAddress {
  std::string_view Ip = "127.0.0.1";
};

/// One request on a new connection to 127.0.0.1:`port`, the answer read by its Content-Length
/// (or to the end of the connection). A `body` is sent with its Content-Length; a Host field in
/// `headers` replaces the usual one. Throws std::runtime_error when the connection fails or the
/// answer is cut.
HttpAnswer HttpExchange(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::optional<std::string>& body = std::nullopt);
/// The same, the connection leaving from `from`.
HttpAnswer HttpExchange(LocalAddress from, std::uint16_t port, std::string_view method,
                        std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::optional<std::string>& body = std::nullopt);

inline HttpAnswer HttpGet(std::uint16_t port, std::string_view target) {
  return HttpExchange(port, "GET", target);
}

/// Writes `bytes` as they are and reads until the server closes (or `within` passes).
std::string RawExchange(std::uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds within = std::chrono::seconds(5));

/// A plain connection to 127.0.0.1:`port` (from `from`) for tests of the wire itself: the bytes go
/// out as written (each write at once) and come back as they arrive, and the test may end its side
/// or leave in the middle of a request.
class RawConnection {
 public:
  /// Throws std::system_error when the connection fails.
  explicit RawConnection(std::uint16_t port, LocalAddress from = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// Throws std::runtime_error when the server went away first.
  void Write(std::string_view bytes);
  /// What arrives until the text read holds `end`, the server closes or `within` passes.
  std::string ReadUntil(std::string_view end,
                        std::chrono::milliseconds within = std::chrono::seconds(10));
  /// What arrives until at least `bytes` have, the server closes or `within` passes.
  std::string ReadAtLeast(std::size_t bytes,
                          std::chrono::milliseconds within = std::chrono::seconds(10));
  /// Everything until the server closes (or `within` passes).
  std::string ReadToEnd(std::chrono::milliseconds within = std::chrono::seconds(10));
  /// Whether ReadToEnd found the server's end of the connection (rather than its time passing).
  bool Ended() const { return ended_; }
  /// Whether the server ends the connection within `within` without sending anything more.
  bool EndsSilently(std::chrono::milliseconds within = std::chrono::seconds(10));
  /// Ends the sending side only (a half-close); the answers can still be read.
  void ShutdownWrite();
  /// Leaves with a reset instead of an orderly close.
  void Reset();
  void Close();
  /// The port the connection left from, as the server names its peer (kept once it is closed).
  std::uint16_t LocalPort() const { return localPort_; }

 private:
  int fd_ = -1;
  std::uint16_t localPort_ = 0;
  bool ended_ = false;
};

/// A listening socket on 127.0.0.1 that holds a port for as long as it lives.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// A websocket client connection. Frames from the server arrive unmasked; frames sent are masked
/// as a client must.
class LoopbackWebSocket {
 public:
  enum class Opcode : std::uint8_t {
    Continuation = 0,
    Text = 1,
    Binary = 2,
    Close = 8,
    Ping = 9,
    Pong = 10
  };
  struct Frame {
    Opcode Kind = Opcode::Text;
    bool Final = true;
    std::string Payload;
  };

  /// Connects (from `from`) and upgrades; throws std::runtime_error unless the server answers 101.
  LoopbackWebSocket(std::uint16_t port, std::string_view path, LocalAddress from = {});
  ~LoopbackWebSocket();
  LoopbackWebSocket(const LoopbackWebSocket&) = delete;
  LoopbackWebSocket& operator=(const LoopbackWebSocket&) = delete;

  /// The next frame as sent, control frames included; none when none arrives within `within`
  /// or the connection ended.
  std::optional<Frame> NextFrame(std::chrono::milliseconds within);
  /// The next whole message (fragments joined); pings are answered with pongs on the way. None
  /// when none arrives within `within`, or on a close frame (then ClosedWith tells the code).
  std::optional<std::string> Receive(std::chrono::milliseconds within);
  void Send(std::string_view payload, Opcode kind = Opcode::Text);
  /// The bytes received and not yet taken as frames or, when there are none, what arrives next
  /// within `within`; empty when nothing arrives or the connection ended. For tests that check the
  /// server's frames byte for byte.
  std::string ReadRaw(std::chrono::milliseconds within);

  /// The close code of the close frame received, if any.
  std::optional<std::uint16_t> ClosedWith() const { return closedWith_; }

 private:
  bool Fill(std::size_t count, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::optional<std::uint16_t> closedWith_;
};

}  // namespace aislewing::test
