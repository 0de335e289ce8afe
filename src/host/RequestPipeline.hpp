#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "api/RequestBinder.hpp"
#include "api/RouteTable.hpp"
#include "common/Log.hpp"
#include "host/AdminNetworkGuard.hpp"
#include "host/StaticFileServer.hpp"

namespace aislewing::host {

/// What the bridge does with one request, in this order: route matching; the admin network
/// guard for a request the router matched to an admin route; the client's default documents and
/// static files (the guard again for a file of the bridge window); the map data under
/// "/mapdata"; the websockets; the matched endpoint; else 404. Files answer only GET and HEAD
/// requests that no route matches; a path that only routes of other methods match answers 405 with
/// Allow.
///
/// Threading: immutable after construction; Handle may run on any number of threads at once.
class RequestPipeline {
 public:
  /// What the server does next.
  struct Outcome {
    /// The answer to write (conditional and range handling already applied).
    std::optional<api::Result> Answer;
    /// Set instead of Answer: accept the websocket and hand it to this route's handler.
    const api::Route* WebSocketRoute = nullptr;
  };

  /// The route table must outlive the pipeline. No client root or no map data: none.
  RequestPipeline(const api::RouteTable& routes, AdminNetworkGuard guard,
                  std::optional<StaticFileServer> client, std::optional<StaticFileServer> mapData,
                  Logger log = Logger("Aislewing.Host.RequestPipeline"));

  /// The largest body the server reads for this request head.
  std::size_t MaxBodyBytes(std::string_view method, std::string_view path) const;

  /// Answers the request (or asks for the websocket). `isUpgrade` tells whether the request asks
  /// for a websocket. A handler's failure is logged and answered 500 with an empty body.
  Outcome Handle(api::Request& request, bool isUpgrade) const;

 private:
  const api::RouteTable& routes_;
  AdminNetworkGuard guard_;
  std::optional<StaticFileServer> client_;
  std::optional<StaticFileServer> mapData_;
  api::RequestBinder binder_;
  Logger log_;
};

}  // namespace aislewing::host
