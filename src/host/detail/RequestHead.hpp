#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "api/Request.hpp"

namespace aislewing::host::detail {

/// The parser every connection reads its requests with.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

/// The request that a parsed head describes: method, target, fields, query, normalised path and
/// whether a body follows (the remote address is the caller's). None when the head cannot be
/// served at all and is answered 400: a target that is no path, or transfer codings in HTTP/1.0,
/// which has none, so that such a field is framing in doubt.
std::optional<api::Request> RequestOfHead(const RequestParser& parser);

}  // namespace aislewing::host::detail
