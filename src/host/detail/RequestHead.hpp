#pragma once

#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "api/Request.hpp"
#include "host/detail/RequestBody.hpp"

namespace aislewing::host::detail {

/// The parser every connection reads its requests with.
using RequestParser = boost::beast::http::request_parser<RequestBody>;

/// The request that a parsed head describes: method, target, fields, query, normalised path and
/// whether a body follows (the remote address is the caller's). None when the head cannot be
/// served at all and is answered 400: a target that is neither a path nor an absolute URI with an
/// authority, or transfer codings in HTTP/1.0, which has none, so that such a field is framing in
/// doubt.
///
/// An absolute-form target ("http://host:port/path?query", RFC 9112 §3.2.2) is served as its path
/// and query, and its authority stands for the Host field, which is ignored: every Host field
/// takes the authority as its value (one is added when there is none), so that whatever judges
/// the host judges the authority, and two fields are still two. A scheme other than http, or an
/// authority with user information, leaves the request without a usable host: its Host fields
/// are empty, which every rule about the host refuses.
std::optional<api::Request> RequestOfHead(const RequestParser& parser);

/// The elements of the comma-separated list that every field `name` of `headers` makes together
/// (RFC 9110 §5.6.1), in order: spaces and tabs around an element dropped, empty elements skipped.
std::vector<std::string_view> ListElements(const HttpHeaders& headers, std::string_view name);

/// Whether the head asks to be told before its body is sent: "100-continue" in any element of any
/// Expect field, in any letter case. Meaningful for HTTP/1.1 only.
bool ExpectsContinue(const api::Request& head);

}  // namespace aislewing::host::detail
