#include "host/detail/WebSocketUpgrade.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>
#include <memory>

#include "host/detail/BeastWebSocket.hpp"

namespace aislewing::host::detail {

namespace http = beast::http;

namespace {

/// The kernel send buffer of a websocket connection.
constexpr int WebSocketSendBufferBytes = 256 * 1024;

}  // namespace

bool UpgradeToWebSocket(beast::tcp_stream& stream, RequestParser& parser,
                        const api::Request& request, const api::Route& route, bool exempt,
                        ServerCore& core, const std::string& clientKey) {
  BeastWebSocket::Options options;
  options.PingInterval = core.Options.WebSocketPingInterval;
  options.SendTimeout = core.Options.WebSocketSendTimeout;
  options.HandshakeTimeout = core.Options.WebSocketHandshakeTimeout;
  options.LogBudget = std::shared_ptr<ClientLogBudget>(core.Pipeline, &core.Pipeline->LogBudget());
  options.ClientKey = clientKey;
  // A small kernel send buffer, so a seat that stops reading fills its bounded queue (and is
  // dropped) within seconds instead of parking megabytes in the kernel for minutes.
  beast::error_code ignored;
  stream.socket().set_option(net::socket_base::send_buffer_size(WebSocketSendBufferBytes), ignored);
  std::shared_ptr<BeastWebSocket> socket;
  const auto seat = core.TakeSeat(clientKey, exempt, [&](SeatId id) {
    // The socket counts as live until it is destroyed, so a stop waits for it; its slot goes
    // with it.
    core.Live.Enter();
    socket = std::make_shared<BeastWebSocket>(
        std::move(stream), options, Logger("Aislewing.Host.WebSocket"),
        [&core, key = clientKey, id] { core.WebSocketGone(key, id); });
    return std::weak_ptr(socket);
  });
  if (!seat) return false;
  // The socket outlives the session and its request's own signal: its handler stops with the
  // server.
  api::Request handed = request;
  handed.Abort = core.Stopping();
  auto head = parser.release();
  socket->Accept(
      http::request<http::string_body>(std::move(head.base())),
      [&core, &route, request = std::move(handed)](std::shared_ptr<BeastWebSocket> accepted) {
        // The endpoint builds its first message and hands the socket over on a worker thread
        // (this PC's own, for its bridge window).
        net::post(core.Workers(FromThisPc(request.Remote)), [&core, &route, request, accepted] {
          try {
            route.WebSocket(accepted, request);
          } catch (const std::exception& error) {
            core.Pipeline->FailureLog().Log("websocket " + route.Pattern, core.Log, error,
                                            "Websocket {Path} from {Address} failed", request.Path,
                                            api::ClientKeyOf(request));
            accepted->Abort();
          }
        });
      });
  return true;
}

}  // namespace aislewing::host::detail
