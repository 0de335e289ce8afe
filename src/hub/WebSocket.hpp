#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace aislewing::hub {

/// What one receive ended with.
enum class ReceiveStatus : std::uint8_t {
  /// A whole message (text or binary, read alike) of at most the limit.
  Message,
  /// The peer sent a close frame.
  PeerClosed,
  /// The message grew past the limit; nothing more is read.
  TooBig,
  /// The connection broke or was aborted.
  Failed,
};

struct Received {
  ReceiveStatus Status = ReceiveStatus::Failed;
  /// The message with ReceiveStatus::Message; empty otherwise.
  std::string Text;
};

/// One accepted websocket as the client hub drives it. The host's adapter puts a real socket
/// behind it; tests use in-memory sockets.
///
/// Threading: the hub keeps at most one send or close and at most one receive outstanding at a
/// time. Completion handlers may run on any thread, or inside the call that started the
/// operation; the adapter must not call a handler while holding a lock the hub could need.
class WebSocket {
 public:
  using Done = std::function<void(bool ok)>;
  using ReceiveDone = std::function<void(Received)>;

  virtual ~WebSocket() = default;

  /// Sends one complete text message; `done(false)` when the send failed. A socket that is no
  /// longer open sends nothing and reports success. `message` stays alive until `done`.
  virtual void AsyncSend(std::shared_ptr<const std::string> message, Done done) = 0;
  /// Closes the output side with a status and description (no waiting for the peer's answer).
  virtual void AsyncClose(std::uint16_t status, std::string description, Done done) = 0;
  /// Receives the next whole message of at most `maxBytes` bytes.
  virtual void AsyncReceive(std::size_t maxBytes, ReceiveDone done) = 0;
  /// Drops the connection at once without a close handshake; operations still outstanding
  /// complete as failed.
  virtual void Abort() = 0;
};

}  // namespace aislewing::hub
