#include "host/detail/BeastWebSocket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "host/detail/SendRing.hpp"

namespace aislewing::host::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

BeastWebSocket::BeastWebSocket(beast::tcp_stream&& stream, Options options, Logger log,
                               std::function<void()> onDestroyed)
    : ws_(std::move(stream)),
      pingTimer_(ws_.get_executor()),
      options_(options),
      log_(std::move(log)),
      onDestroyed_(std::move(onDestroyed)) {
  // Each message leaves at once rather than waiting for the seat to acknowledge the one before:
  // a "state" right behind a "pos" would otherwise wait out the seat's delayed acknowledgement.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(net::ip::tcp::no_delay(true), ignored);
}

BeastWebSocket::~BeastWebSocket() {
  // Closed before the server hears of it, which wakes a door waiting for its descriptor: an
  // accept woken while it is still open would find none free at the limit.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (onDestroyed_) onDestroyed_();
}

void BeastWebSocket::Accept(beast::http::request<beast::http::string_body> request,
                            Accepted accepted) {
  // The websocket layer keeps its own handshake time-out; no idle time-out, since seats that stay
  // silent are normal, and the keep-alive pings are ours.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options_.HandshakeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  auto message =
      std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  ws_.async_accept(*message, [self = shared_from_this(), message,
                              accepted = std::move(accepted)](beast::error_code ec) {
    if (ec) {
      self->Log(LogLevel::Debug, "Websocket accept failed: {Error}", ec.message());
      self->AbortOnStrand();
      return;
    }
    // Aborted (given up, or the server stopping) while the handshake's end was on its way: the
    // socket is closed, and its number may be another connection's.
    if (self->aborted_) return;
    self->Wire().OpenFrames();
    self->SchedulePing();
    accepted(self);
  });
}

namespace {

/// Frames of one message beyond this many are left to the queued path.
constexpr std::size_t MaxDirectFrames = 16;

/// The frame headers of a batch of messages, kept beside the messages while they are written.
struct FramedBatch {
  std::vector<std::shared_ptr<const std::string>> Messages;
  std::vector<std::array<std::uint8_t, MessageFrames::MaxHeaderBytes>> Headers;

  /// Every frame of every message, headers and payloads in order, from `skip` bytes on.
  std::vector<net::const_buffer> Buffers(std::size_t skip = 0) {
    std::size_t frameCount = 0;
    for (const auto& message : Messages) frameCount += MessageFrames(*message).Count();
    Headers.resize(frameCount);
    std::vector<net::const_buffer> buffers;
    buffers.reserve(2 * frameCount);
    std::size_t h = 0;
    const auto add = [&](const void* data, std::size_t size) {
      if (skip >= size) {
        skip -= size;
        return;
      }
      buffers.emplace_back(static_cast<const char*>(data) + skip, size - skip);
      skip = 0;
    };
    for (const auto& message : Messages) {
      const MessageFrames frames(*message);
      for (std::size_t i = 0; i < frames.Count(); ++i, ++h) {
        const std::size_t size = frames.Header(i, Headers[h].data());
        add(Headers[h].data(), size);
        const std::string_view payload = frames.PayloadOf(i);
        add(payload.data(), payload.size());
      }
    }
    return buffers;
  }
};

/// `message`'s frames laid out as they go on the wire, for a direct send as a single plain
/// buffer; empty when the message has too many frames for one.
std::string DirectFrames(const std::string& message) {
  std::string wire;
  const MessageFrames frames(message);
  const std::size_t count = frames.Count();
  if (count > MaxDirectFrames) return wire;
  wire.reserve(frames.WireBytes());
  for (std::size_t i = 0; i < count; ++i) {
    char header[MessageFrames::MaxHeaderBytes];
    wire.append(header, frames.Header(i, reinterpret_cast<std::uint8_t*>(header)));
    wire.append(frames.PayloadOf(i));
  }
  return wire;
}

}  // namespace

/// The direct sends held together: the frames of one message, built once for all its receivers
/// rather than once per seat, and the sockets whose wires are claimed to send them.
class BeastWebSocket::DirectBatch final : public hub::HeldSends::Batch {
 public:
  DirectBatch() = default;
  DirectBatch(const DirectBatch&) = delete;
  DirectBatch& operator=(const DirectBatch&) = delete;

  /// Makes `message` the one this batch holds; false when it has too many frames for a direct
  /// send. The sends held for another message go out first: they carry its frames.
  bool Frame(const std::shared_ptr<const std::string>& message) {
    if (message_ != message) {
      Send();
      message_ = message;
      frames_ = DirectFrames(*message);
    }
    return !frames_.empty();
  }

  /// Holds a send of the message to `socket`, whose wire is claimed for it.
  void Hold(BeastWebSocket& socket) {
    if (count_ == sockets_.size()) Send();
    sockets_[count_++] = &socket;
  }

  void Send() override {
    // Taken first: nothing below holds a send again.
    const std::size_t count = std::exchange(count_, 0);
    if (count == 0) return;
    std::array<SendRing::Send, SendRing::Capacity> sends;
    std::array<long, SendRing::Capacity> results{};
    for (std::size_t i = 0; i < count; ++i) {
      sends[i] = SendRing::Send{sockets_[i]->Wire().Fd(), frames_.data(), frames_.size()};
    }
    SendRing::SendAll(sends.data(), count, results.data());
    for (std::size_t i = 0; i < count; ++i) {
      sockets_[i]->SettleDirect(results[i], message_, frames_.size(), true);
    }
  }

 private:
  std::shared_ptr<const std::string> message_;
  std::string frames_;
  std::array<BeastWebSocket*, SendRing::Capacity> sockets_{};
  std::size_t count_ = 0;
};

bool BeastWebSocket::TrySendSoon(const std::shared_ptr<const std::string>& message,
                                 hub::HeldSends& held) {
  DirectBatch& batch = held.BatchOf<DirectBatch>();
  if (!batch.Frame(message) || !Wire().ClaimDirect()) return false;
  batch.Hold(*this);
  return true;
}

bool BeastWebSocket::TrySendNow(const std::shared_ptr<const std::string>& message) {
  const std::string frames = DirectFrames(*message);
  if (frames.empty() || !Wire().ClaimDirect()) return false;
  const SendRing::Send send{Wire().Fd(), frames.data(), frames.size()};
  long result = 0;
  SendRing::SendAll(&send, 1, &result);
  return SettleDirect(result, message, frames.size(), false);
}

bool BeastWebSocket::SettleDirect(long result, const std::shared_ptr<const std::string>& message,
                                  std::size_t frameBytes, bool held) {
  // What a send the ring lost wrote is unknown: the seat's stream can't be trusted any more.
  const bool lost = result == -EIO;
  const auto sent = result > 0 ? static_cast<std::size_t>(result) : 0;
  std::size_t written = 0;
  // A held send's sender was told the message is on its way, so the wire stays claimed for the
  // rest even when nothing went out (a full buffer, or a broken connection the strand will find).
  switch (Wire().Settle(sent, frameBytes, held || lost, written)) {
    case SharedWire::Direct::Sent:
      return true;
    case SharedWire::Direct::NotSent:
      return false;
    case SharedWire::Direct::Partial:
      break;
  }
  if (lost) {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->AbortOnStrand(); });
  } else {
    SendRestOnStrand(message, written);
  }
  return true;
}

void BeastWebSocket::SendRestOnStrand(const std::shared_ptr<const std::string>& message,
                                      std::size_t written) {
  // Rare: the socket took only part of it. The strand sends the rest before anything else.
  auto batch = std::make_shared<FramedBatch>();
  batch->Messages.push_back(message);
  net::post(ws_.get_executor(), [self = shared_from_this(), batch, written] {
    // An abort meanwhile has let the wire go: the seat is gone, and so is the rest.
    if (self->aborted_) return;
    self->flushing_ = true;
    self->flushStartedAt_ = std::chrono::steady_clock::now();
    self->Wire().FinishDirect(batch->Buffers(written), [self, batch](beast::error_code ec) {
      self->flushing_ = false;
      // A message cut off mid-frame leaves the stream unreadable: the seat must go.
      if (ec) self->AbortOnStrand();
    });
  });
}

void BeastWebSocket::AsyncSend(std::shared_ptr<const std::string> message, Done done) {
  std::vector<std::shared_ptr<const std::string>> messages;
  messages.push_back(std::move(message));
  AsyncSendAll(std::move(messages), std::move(done));
}

void BeastWebSocket::AsyncSendAll(std::vector<std::shared_ptr<const std::string>> messages,
                                  Done done) {
  net::dispatch(ws_.get_executor(), [self = shared_from_this(), messages = std::move(messages),
                                     done = std::move(done)]() mutable {
    if (self->aborted_ || self->closing_ || !self->ws_.is_open()) return done(true);
    if (self->writing_) return done(false);  // the hub never sends two at once
    self->writing_ = true;
    self->writeStartedAt_ = std::chrono::steady_clock::now();
    auto batch = std::make_shared<FramedBatch>();
    batch->Messages = std::move(messages);
    self->Wire().WriteRaw(batch->Buffers(),
                          [self, batch, done = std::move(done)](beast::error_code ec) {
                            self->writing_ = false;
                            done(!ec);
                          });
  });
}

void BeastWebSocket::AsyncClose(std::uint16_t status, std::string description, Done done) {
  net::dispatch(
      ws_.get_executor(), [self = shared_from_this(), status, description = std::move(description),
                           done = std::move(done)]() mutable {
        if (self->aborted_ || self->closing_ || !self->ws_.is_open()) return done(true);
        self->closing_ = true;
        self->Wire().CloseDirect();
        self->writeStartedAt_ = std::chrono::steady_clock::now();
        websocket::close_reason reason(static_cast<websocket::close_code>(status), description);
        self->ws_.async_close(reason, [self, done = std::move(done)](beast::error_code ec) {
          self->closing_ = false;
          done(!ec);
        });
      });
}

void BeastWebSocket::AsyncReceive(std::size_t maxBytes, ReceiveDone done) {
  net::dispatch(
      ws_.get_executor(), [self = shared_from_this(), maxBytes, done = std::move(done)]() mutable {
        if (self->aborted_) return done(hub::Received{hub::ReceiveStatus::Failed, {}});
        self->ws_.read_message_max(maxBytes);
        self->readBuffer_.clear();
        self->ws_.async_read(self->readBuffer_,
                             [self, done = std::move(done)](beast::error_code ec, std::size_t) {
                               hub::Received received;
                               if (!ec) {
                                 received.Status = hub::ReceiveStatus::Message;
                                 received.Text = beast::buffers_to_string(self->readBuffer_.data());
                               } else if (ec == websocket::error::closed) {
                                 received.Status = hub::ReceiveStatus::PeerClosed;
                               } else if (ec == websocket::error::message_too_big) {
                                 received.Status = hub::ReceiveStatus::TooBig;
                               } else {
                                 received.Status = hub::ReceiveStatus::Failed;
                               }
                               // A large message's buffer is not kept for the life of an idle seat.
                               self->readBuffer_ = beast::flat_buffer();
                               done(std::move(received));
                             });
      });
}

void BeastWebSocket::Abort() {
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->AbortOnStrand(); });
}

void BeastWebSocket::Dismiss(std::uint16_t status, std::string reason) {
  // The frame as the websocket layer would write it: unmasked from the server, the status first,
  // a reason short enough for a control frame.
  reason.resize(std::min<std::size_t>(reason.size(), 123));
  std::string frame;
  frame += static_cast<char>(0x88);
  frame += static_cast<char>(2 + reason.size());
  frame += static_cast<char>(status >> 8);
  frame += static_cast<char>(status & 0xFF);
  frame += reason;
  net::dispatch(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
    if (self->aborted_) return;
    self->Wire().CloseDirect();
    const bool sent = !self->closing_ && self->Wire().SendLast(frame);
    auto& socket = beast::get_lowest_layer(self->ws_).socket();
    beast::error_code ignored;
    if (sent) {
      // What the client sent and nobody read would reset the connection as it closes, and the
      // reset could overtake the close frame: it is read and dropped first, as far as it goes.
      char unread[4096];
      for (int pieces = 0; pieces < 16; ++pieces) {
        if (::recv(socket.native_handle(), unread, sizeof unread, MSG_DONTWAIT) <= 0) break;
      }
      socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    } else {
      socket.set_option(net::socket_base::linger(true, 0), ignored);
    }
    self->AbortOnStrand();
  });
}

void BeastWebSocket::AbortOnStrand() {
  if (aborted_) return;
  aborted_ = true;
  // No direct send may reach the socket once it is closed (its number could be reused).
  Wire().CloseDirect();
  pingTimer_.cancel();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  Wire().ReleaseIdle();
}

void BeastWebSocket::SchedulePing() {
  if (aborted_) return;
  pingTimer_.expires_after(options_.PingInterval);
  pingTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (auto self = weak.lock()) self->OnPingTimer(ec);
  });
}

void BeastWebSocket::OnPingTimer(beast::error_code ec) {
  if (ec || aborted_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool sendStalled =
      ((writing_ || closing_) && now - writeStartedAt_ > options_.SendTimeout) ||
      (flushing_ && now - flushStartedAt_ > options_.SendTimeout);
  const bool pingStalled = pinging_ && now - pingStartedAt_ > options_.SendTimeout;
  if (sendStalled || pingStalled) {
    Log(LogLevel::Warning, "Dropped a websocket that stopped reading what the bridge sends");
    AbortOnStrand();
    return;
  }
  if (ws_.is_open() && !closing_ && !pinging_) {
    pinging_ = true;
    pingStartedAt_ = now;
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code) { self->pinging_ = false; });
  }
  SchedulePing();
}

}  // namespace aislewing::host::detail
