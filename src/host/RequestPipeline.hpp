#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "api/RequestBinder.hpp"
#include "api/RouteTable.hpp"
#include "common/ClientLogBudget.hpp"
#include "common/FailureLogBudget.hpp"
#include "common/Log.hpp"
#include "host/AdminNetworkGuard.hpp"
#include "host/StaticFileServer.hpp"

namespace aislewing::host {

/// What the bridge does with one request, in this order: on the head alone, Admit (the transfer
/// codings, a second Host field, the admin network guard, the body limit); then, with the body,
/// route matching; the admin network guard for a request the router matched to an admin route; the
/// client's default documents and static files (the guard again for a file of the bridge window);
/// the map data under "/mapdata"; the websockets; the matched endpoint; else 404. Files answer only
/// GET and HEAD requests that no route matches; a path that only routes of other methods match
/// answers 405 with Allow.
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

  /// The route table must outlive the pipeline. No client root or no map data: none. What the
  /// log says of a request comes under `logBudget` by its client's address, a handler's failure
  /// under `failureLog` (none: a budget of the pipeline's own).
  RequestPipeline(const api::RouteTable& routes, AdminNetworkGuard guard,
                  std::optional<StaticFileServer> client, std::optional<StaticFileServer> mapData,
                  Logger log = Logger("Aislewing.Host.RequestPipeline"),
                  std::shared_ptr<ClientLogBudget> logBudget = nullptr,
                  std::shared_ptr<FailureLogBudget> failureLog = nullptr);

  /// What the server does with a request head before it reads any of the body.
  struct Admission {
    /// Answer this at once; the body is not read.
    std::optional<api::Result> Refusal;
    /// The refusal leaves the request's framing in doubt: the connection closes after it, even
    /// when the head announced no body.
    bool Close = false;
    /// Otherwise the largest body to read.
    std::size_t MaxBodyBytes = api::RouteTable::DefaultMaxBodyBytes;
    /// The answer does not depend on the body: no route has the path and method, the route
    /// refuses the content type, or the route takes no body (a websocket route aside). A client
    /// that waits to be asked for its body can be answered without it.
    bool AnswerWithoutBody = false;
  };

  /// Decides on the head alone: a Transfer-Encoding whose codings are not chunked alone is
  /// refused 400 when chunked is not its final coding (or comes twice), else 501; a request with
  /// more than one Host field is refused 400 and one the admin network guard refuses 403. Only a
  /// request that passes the guard and its route's own caller check gets the route's larger body
  /// limit; everything else keeps the default. Also tells whether the answer needs the body.
  Admission Admit(const api::Request& head) const;

  /// Answers the request (or asks for the websocket). `isUpgrade` tells whether the request asks
  /// for a websocket. A handler's failure is logged (under FailureLog, by the method and the
  /// route's pattern) and answered 500 with an empty body.
  Outcome Handle(api::Request& request, bool isUpgrade) const;

  /// What the log says of a client's request or connection comes under this budget.
  ClientLogBudget& LogBudget() const { return *logBudget_; }
  /// The bridge's own failures that a request meets are logged under this budget.
  FailureLogBudget& FailureLog() const { return *failureLog_; }

 private:
  const api::RouteTable& routes_;
  AdminNetworkGuard guard_;
  std::optional<StaticFileServer> client_;
  std::optional<StaticFileServer> mapData_;
  Logger log_;
  std::shared_ptr<ClientLogBudget> logBudget_;
  std::shared_ptr<FailureLogBudget> failureLog_;
  api::RequestBinder binder_;
};

}  // namespace aislewing::host
