#pragma once

// One accepted websocket: its reads, its writes beside the broadcasting threads, its pings and
// its close.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ClientLogBudget.hpp"
#include "common/Log.hpp"
#include "host/detail/SharedWire.hpp"
#include "hub/WebSocket.hpp"

namespace aislewing::host::detail {

/// One accepted websocket behind the hub's socket interface. Every operation runs on the
/// connection's strand; the hub keeps at most one send or close and one receive outstanding, and
/// a ping every interval goes out beside them. A send (or ping) that stays unfinished longer than
/// the send time-out drops the connection, so a peer that stopped reading cannot pin it; a peer
/// that merely does not answer pings is never dropped.
///
/// A message goes out from the sending thread when nothing else is on the wire and the socket
/// takes it without waiting (no strand post): at once, or held with the other sends of a
/// broadcast's slice (or of a publication of the seats' lists) and made together with them.
/// Otherwise it is written from the strand, several queued messages in one gathered write. Frames
/// are those the websocket layer itself would write.
///
/// Threading: the public members may be called from any thread; apart from TrySendNow and
/// TrySendSoon they post to the strand, where all state lives.
class BeastWebSocket final : public hub::WebSocket,
                             public std::enable_shared_from_this<BeastWebSocket> {
 public:
  struct Options {
    std::chrono::milliseconds PingInterval = std::chrono::seconds(10);
    std::chrono::milliseconds SendTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds HandshakeTimeout = std::chrono::seconds(10);
    /// What the log says of the socket comes under this budget by the client's address (none:
    /// written as it comes).
    std::shared_ptr<ClientLogBudget> LogBudget;
    std::string ClientKey;
  };
  using Accepted = std::function<void(std::shared_ptr<BeastWebSocket>)>;

  /// `onDestroyed` runs when the socket object goes away (the server counts live sockets).
  BeastWebSocket(boost::beast::tcp_stream&& stream, Options options, Logger log,
                 std::function<void()> onDestroyed = {});
  ~BeastWebSocket() override;

  /// Answers the upgrade request; `accepted` runs on success (on the strand). On failure the
  /// socket is closed and nothing else happens.
  void Accept(boost::beast::http::request<boost::beast::http::string_body> request,
              Accepted accepted);

  bool TrySendNow(const std::shared_ptr<const std::string>& message) override;
  /// Holds the send in `held`, to make it with the other sends held there in one system call
  /// through the thread's send ring (one by one where the thread has none).
  bool TrySendSoon(const std::shared_ptr<const std::string>& message,
                   hub::HeldSends& held) override;
  void PrefetchSend() const override { ws_.next_layer().PrefetchDirect(); }
  void AsyncSend(std::shared_ptr<const std::string> message, Done done) override;
  void AsyncSendAll(std::vector<std::shared_ptr<const std::string>> messages, Done done) override;
  void AsyncClose(std::uint16_t status, std::string description, Done done) override;
  void AsyncReceive(std::size_t maxBytes, ReceiveDone done) override;
  void Abort() override;
  /// Closes the connection now, with a close frame of `status` and `reason` when the socket takes
  /// it at once, and without waiting for the client's answer: a client that never answers keeps
  /// nothing. A connection whose frame could not go whole is reset.
  void Dismiss(std::uint16_t status, std::string reason);

 private:
  class DirectBatch;

  void SchedulePing();
  void OnPingTimer(boost::beast::error_code ec);
  void AbortOnStrand();
  /// Settles a claimed direct send of `message` (`frameBytes` on the wire) that ended with
  /// `result`, as SendRing gives it. False when nothing went out and the wire is free again,
  /// which a `held` send, whose sender was told it is on its way, never is.
  bool SettleDirect(long result, const std::shared_ptr<const std::string>& message,
                    std::size_t frameBytes, bool held);
  /// Has the strand send the rest of `message`'s frames, of which `written` bytes went out.
  void SendRestOnStrand(const std::shared_ptr<const std::string>& message, std::size_t written);
  SharedWire& Wire() { return ws_.next_layer(); }
  /// Writes a line of this socket's, under its client's log budget when it has one.
  template <typename... Args>
  void Log(LogLevel level, std::string_view messageTemplate, const Args&... args) const {
    if (options_.LogBudget) {
      options_.LogBudget->Log(options_.ClientKey, log_, level, messageTemplate, args...);
    } else {
      log_.Log(level, messageTemplate, args...);
    }
  }

  boost::beast::websocket::stream<SharedWire> ws_;
  boost::asio::steady_timer pingTimer_;
  const Options options_;
  Logger log_;
  boost::beast::flat_buffer readBuffer_;
  std::function<void()> onDestroyed_;
  // Strand state.
  bool aborted_ = false;
  bool closing_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  /// The rest of a direct send that went out only in part is being written.
  bool flushing_ = false;
  std::chrono::steady_clock::time_point writeStartedAt_;
  std::chrono::steady_clock::time_point flushStartedAt_;
  std::chrono::steady_clock::time_point pingStartedAt_;
};

}  // namespace aislewing::host::detail
