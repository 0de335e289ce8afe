#pragma once

// The hand-over of an upgrade request's connection to a websocket.

#include <boost/beast/core/tcp_stream.hpp>
#include <string>

#include "api/Request.hpp"
#include "api/RouteTable.hpp"
#include "host/detail/RequestHead.hpp"
#include "host/detail/ServerCore.hpp"

namespace aislewing::host::detail {

/// Hands a connection whose request asks for an upgrade over to a websocket of `route`, once the
/// client `clientKey` has a seat slot (`exempt`: this PC's bridge window, which takes none). The
/// websocket is made only then, so that a refusal can still be answered on `stream`: false, and
/// `stream` and `parser` left as they were, when refused. Else the websocket takes `stream`,
/// accepts the handshake of the head `parser` holds (an upgrade request carries no body), and
/// `route`'s endpoint takes it over, with `request`, on a worker thread. It counts as a live
/// connection of `core` until it is destroyed, and its slot goes with it; its handler stops with
/// the server.
bool UpgradeToWebSocket(boost::beast::tcp_stream& stream, RequestParser& parser,
                        const api::Request& request, const api::Route& route, bool exempt,
                        ServerCore& core, const std::string& clientKey);

}  // namespace aislewing::host::detail
