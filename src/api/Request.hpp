#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/IpAddress.hpp"
#include "common/HttpClient.hpp"

namespace aislewing::api {

/// One HTTP request as the pipeline, the guards and the handlers see it: the head as received,
/// the normalised path, the whole body (already bounded by the server) and the peer's address.
struct Request {
  /// "GET", "POST", … as sent.
  std::string Method;
  /// The request target in origin form: path and query as sent (of an absolute-form target, the
  /// path and query it names).
  std::string Target;
  /// The normalised path (RequestPath::Normalize).
  std::string Path;
  /// The query string after "?", still encoded; empty when there is none.
  std::string Query;
  HttpHeaders Headers;
  std::string Body;
  /// The request announced a body: a Content-Length above 0 or chunked coding.
  bool HasBody = false;
  /// The server refused the body (too large, or the connection broke while reading it): the
  /// status that refusal answers with. The body is then empty.
  std::optional<int> BodyRefusedStatus;
  /// The connection's peer; none when the transport has no address.
  std::optional<IpAddress> Remote;
  /// Stopped when the client goes away or the server stops.
  std::stop_token Abort;
  /// The values of the matched route's parameters, by name as in the pattern.
  std::vector<std::pair<std::string, std::string>> RouteValues;

  std::optional<std::string_view> Header(std::string_view name) const { return Headers.Find(name); }
  /// Every value of `name` in the query string (names compared ignoring case, values decoded),
  /// joined with ","; none when the name does not occur.
  std::optional<std::string> QueryValue(std::string_view name) const;
  /// The value of a route parameter (name compared ignoring case).
  std::optional<std::string> RouteValue(std::string_view name) const;
  bool IsGetOrHead() const { return Method == "GET" || Method == "HEAD"; }
};

/// The peer exists and is on the local network (IsPrivateNetworkAddress).
bool IsLocalNetworkRequest(const Request& request);
/// The peer exists and, unmapped, is a loopback address (all of 127.0.0.0/8, ::1): a program of
/// this machine, as the package routes' guard asks it. Wider than IsThisPc on purpose, which
/// gives this PC's own share and must not grow with the addresses a local program sends from
/// (docs/sharing.md, "Who is a client").
bool IsLoopbackRequest(const Request& request);
/// The client the request comes from, as limits and turns are shared out (ClientKey of the
/// peer); empty without a peer.
std::string ClientKeyOf(const Request& request);

}  // namespace aislewing::api
