#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/Request.hpp"
#include "api/Result.hpp"

namespace aislewing::hub {
class WebSocket;
}

namespace aislewing::api {

enum class RouteMethod : std::uint8_t { Get, Post, Any };

/// A handler of a bound request. Runs on a worker thread, never on an I/O thread, so it may block.
/// The request is its own to change: a handler may take its body (BoundRequest::TakeBody).
using RouteHandler = std::function<Result(BoundRequest&)>;
/// A websocket endpoint: takes the accepted socket and the upgrade request. Returns once the
/// socket is handed over; the socket lives as long as its owner keeps it.
using WebSocketHandler = std::function<void(std::shared_ptr<hub::WebSocket>, const Request&)>;

/// One mapped route.
struct Route {
  RouteMethod Method = RouteMethod::Get;
  /// The whole pattern, group prefix included ("/api/admin/clients/{deviceId}/assign").
  std::string Pattern;
  std::vector<Parameter> Parameters;
  RouteHandler Handler;
  /// Set for the websocket routes, which accept every method and answer 400 to a request that
  /// is not an upgrade.
  WebSocketHandler WebSocket;
  /// The largest body this route reads; none for the default of its kind (a JSON body parameter's,
  /// else the server's). Every route that reads its body itself (Request::Body) sets it: a route
  /// with neither this nor a JSON body parameter takes no body, so its answer never waits for
  /// one.
  std::optional<std::size_t> MaxBodyBytes;
  /// The route's own check of the caller, made on the request head. MaxBodyBytes applies only to
  /// a request that passes it; any other keeps the default at most, or has none of its body read
  /// when the route answers refused bodies itself. None: the limit applies to everyone.
  std::function<bool(const Request&)> BodyLimitCheck;
  /// The handler answers a body the server refused (Request::BodyRefusedStatus) itself, after
  /// its own checks, instead of the pipeline answering the refusal's status.
  bool AnswersRefusedBody = false;
  /// Set by an admin group: the route belongs to the admin surface, so the admin network guard
  /// decides every request that the router matched to it.
  bool Admin = false;

  bool AcceptsJsonBody() const;
  /// The largest body the server reads for this request head: MaxBodyBytes for the callers that
  /// pass BodyLimitCheck.
  std::size_t BodyLimit(const Request& head) const;
  /// Whether the answer to this request head can depend on its body: the route reads its body
  /// itself, or binds a JSON body that the head names a JSON content type for (naming none, it is
  /// refused 415 unread).
  bool AnswerNeedsBody(const Request& head) const;
};

/// What route matching made of a request.
struct RouteMatch {
  enum class Outcomes : std::uint8_t {
    Matched,
    /// No route has this path.
    NoMatch,
    /// Only routes of other methods have this path; Allow lists them.
    MethodNotAllowed,
    /// Every route of this path and method reads a JSON body and the request names another
    /// content type.
    UnsupportedMediaType,
  };
  Outcomes Outcome = Outcomes::NoMatch;
  const api::Route* Route = nullptr;
  std::vector<std::pair<std::string, std::string>> Values;
  /// The methods for the Allow header, joined with ", ".
  std::string Allow;
  /// Whether a route of the admin surface has this path (whatever the method or content type):
  /// the one admin decision, made on what the router compared, never on the path text again.
  bool Admin = false;
};

/// The bridge's HTTP routes. Literal segments match ignoring case; a parameter ("{id}") matches
/// one non-empty segment and "{index:int}" only a 32-bit integer; where a literal and a parameter
/// could both match, the literal wins. GET routes answer GET only (not HEAD).
///
/// Threading: mapped once at start-up on one thread; read-only (Match from any thread) after.
class RouteTable {
 public:
  /// The body limit of routes that set none.
  static constexpr std::size_t DefaultMaxBodyBytes = 1024 * 1024;
  /// The body limit of routes that bind a JSON body and set none: the bridge window's commands
  /// and settings, a few hundred bytes each.
  static constexpr std::size_t DefaultMaxJsonBodyBytes = 64 * 1024;

  /// A prefix for a group of routes ("/api/admin"), and whether its routes are admin routes.
  class Group {
   public:
    Group(RouteTable& table, std::string prefix, bool admin)
        : table_(table), prefix_(std::move(prefix)), admin_(admin) {}
    Route& MapGet(std::string_view pattern, std::vector<Parameter> parameters,
                  RouteHandler handler);
    Route& MapPost(std::string_view pattern, std::vector<Parameter> parameters,
                   RouteHandler handler);
    Route& MapWebSocket(std::string_view pattern, WebSocketHandler handler);

   private:
    Route& Mark(Route& route) const;

    RouteTable& table_;
    std::string prefix_;
    bool admin_ = false;
  };

  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  /// Throws std::invalid_argument for a malformed pattern.
  Route& MapGet(std::string_view pattern, std::vector<Parameter> parameters, RouteHandler handler);
  Route& MapPost(std::string_view pattern, std::vector<Parameter> parameters, RouteHandler handler);
  Route& MapWebSocket(std::string_view pattern, WebSocketHandler handler);
  Group MapGroup(std::string prefix) { return Group(*this, std::move(prefix), false); }
  /// A group whose routes form the admin surface (see Route::Admin).
  Group MapAdminGroup(std::string prefix) { return Group(*this, std::move(prefix), true); }

  /// Matches a normalised path. `contentType` is the request's Content-Type, if any.
  RouteMatch Match(std::string_view method, std::string_view path,
                   std::optional<std::string_view> contentType) const;

 private:
  struct Segment {
    std::string Text;  ///< the literal, or the parameter's name
    bool IsParameter = false;
    bool IsInt = false;
  };
  struct Entry {
    std::unique_ptr<Route> Value;
    std::vector<Segment> Segments;
  };

  Route& Add(RouteMethod method, std::string_view pattern, std::vector<Parameter> parameters,
             RouteHandler handler, WebSocketHandler webSocket);

  std::vector<Entry> entries_;
};

}  // namespace aislewing::api
