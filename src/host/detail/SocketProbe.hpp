#pragma once

// What the system knows of a connection's socket beyond its reads and writes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace aislewing::host::detail {

/// What the system knows of a connection's socket that the connection's reads and writes do not
/// say: the bytes queued either way, whether the peer has ended its side or is gone, and the
/// queued bytes themselves, seen without taking them. Nothing here waits or changes the socket.
///
/// Threading: any thread; it holds the descriptor alone, which its owner keeps open meanwhile.
class SocketProbe {
 public:
  /// How the peer stands, as far as the system has heard.
  enum class Peer : std::uint8_t {
    There,         ///< nothing heard of an end
    EndedItsSide,  ///< it sent its end of stream: what it sent before is all there will be
    Gone,          ///< the connection was reset, or has failed
  };

  explicit SocketProbe(int descriptor) : fd_(descriptor) {}

  /// The bytes received and not read yet; none when the system can't tell.
  std::optional<std::size_t> Received() const;
  /// The bytes written that the peer has not acknowledged yet (sent or not) and still may; none
  /// when the system can't tell. Closing with any such bytes left is what a reset throws away.
  std::optional<std::size_t> Unacknowledged() const;
  Peer PeerState() const;
  /// The segments the system has sent again on the connection; none when it can't tell. On a
  /// connection just accepted, which has sent nothing yet, these are its handshake's SYN-ACKs:
  /// the first answer to its client's SYN was lost, or the client's ACK came while the accept
  /// queue was full and was dropped, the handshake ending only with a later ACK of its client's.
  std::optional<std::uint32_t> Resent() const;
  /// Of `queued` bytes in a socket's output queue (more than none) in TCP state `state`
  /// (tcpi_state), those of the data written that the peer may still acknowledge: the end of
  /// stream, once the socket is shut for sending and until the peer acknowledges it, counts
  /// there too, and a connection reset (or closed) keeps its count of what was never
  /// acknowledged, which never will be.
  static std::size_t AnswerBytes(std::size_t queued, int state);
  /// Up to `bytes` of what was received and not read yet, left in place.
  std::string Peek(std::size_t bytes) const;

 private:
  int fd_;
};

}  // namespace aislewing::host::detail
