#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/HeldSends.hpp"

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
  /// Sends the message at once from the calling thread when nothing else is being sent and the
  /// socket takes it without waiting. True when it is sent (or its rest is on its way, ahead of
  /// anything sent later); false when nothing was sent and the caller should use AsyncSend.
  /// Runs no handler. Sockets without such a path keep this default.
  virtual bool TrySendNow(const std::shared_ptr<const std::string>& message) {
    static_cast<void>(message);
    return false;
  }
  /// As TrySendNow, but the socket may hold the send back in `held`, to be made together with
  /// the other sends held there when `held` sends them. True when the message is sent, held,
  /// or its rest on its way ahead of anything sent later. Sockets that never hold keep this.
  virtual bool TrySendSoon(const std::shared_ptr<const std::string>& message, HeldSends& held) {
    static_cast<void>(held);
    return TrySendNow(message);
  }
  /// A hint that TrySendNow comes soon: starts bringing what it reads into the cache, without
  /// waiting for it. A broadcast calls it a receiver or two ahead, as its sends would otherwise
  /// wait on memory for every receiver. Changes nothing; sockets without a direct path keep this.
  virtual void PrefetchSend() const {}
  /// Sends several complete messages in order, in one write where the socket can; `done` once
  /// for all of them, false when any failed. The default sends them one after the other.
  virtual void AsyncSendAll(std::vector<std::shared_ptr<const std::string>> messages, Done done) {
    SendFrom(std::make_shared<const std::vector<std::shared_ptr<const std::string>>>(
                 std::move(messages)),
             0, std::move(done));
  }
  /// Closes the output side with a status and description (no waiting for the peer's answer).
  virtual void AsyncClose(std::uint16_t status, std::string description, Done done) = 0;
  /// Receives the next whole message of at most `maxBytes` bytes.
  virtual void AsyncReceive(std::size_t maxBytes, ReceiveDone done) = 0;
  /// Drops the connection at once without a close handshake; operations still outstanding
  /// complete as failed.
  virtual void Abort() = 0;

 private:
  void SendFrom(std::shared_ptr<const std::vector<std::shared_ptr<const std::string>>> messages,
                std::size_t next, Done done) {
    if (next == messages->size()) return done(true);
    auto message = (*messages)[next];
    AsyncSend(std::move(message), [this, messages = std::move(messages), next,
                                   done = std::move(done)](bool ok) mutable {
      if (!ok) return done(false);
      SendFrom(std::move(messages), next + 1, std::move(done));
    });
  }
};

}  // namespace aislewing::hub
