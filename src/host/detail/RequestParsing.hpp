#pragma once

// How the parser of a connection is set for a head and for a body, and what its ends and
// refusals mean.

#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <optional>

#include "host/detail/RequestHead.hpp"

namespace aislewing::host::detail {

// How a connection reads its requests with the parser: set for a head, then for the body its
// head was admitted with, and what the client's end of stream and the parser's refusals mean.

/// Makes `parser` the parser of a next request. It reads the head alone first: what follows stays
/// in the buffer until the head is admitted. A head past `maxHeaderBytes` is refused; a declared
/// body length is not, until the route that sets its limit is known.
void ParseNextRequest(std::optional<RequestParser>& parser, std::size_t maxHeaderBytes);

/// Sets `parser`, its head admitted, to read a body of at most `limit` bytes, thrown away as it
/// comes when `drop`. The head's fields go: the request has them, and the parser needs them no
/// more while it reads the body (it keeps its framing apart), so a connection whose body trickles
/// holds them once.
void ParseAdmittedBody(RequestParser& parser, std::size_t limit, bool drop);

/// What the client's end of stream means for the request `parser` reads: none when it ended the
/// request, the parser's error when it cut the request short, and end_of_stream when no request
/// was begun (the connection's end).
boost::beast::error_code EndOfStream(RequestParser& parser);

/// The status that tells a client why the parser refused its request (`ec`): 431 for a head past
/// its limit, 400 for broken framing; 0 for anything else (the peer went), which is not answered.
int RefusalStatus(boost::beast::error_code ec);

}  // namespace aislewing::host::detail
